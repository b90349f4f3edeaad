#include "ui/InterfaceDefinition.h"

#include "ui/Application.h"
#include "ui/Window.h"

namespace ui {

namespace {
// A function-local static, so that registration from another file's static initializer finds it
// ready whatever the initialization order.
InterfaceDefinition::Loader& loaderSlot() {
  static InterfaceDefinition::Loader loader;
  return loader;
}
}  // namespace

bool InterfaceDefinition::registerLoader(Loader loader) {
  loaderSlot() = std::move(loader);
  return true;
}

bool InterfaceDefinition::hasLoader() {
  return static_cast<bool>(loaderSlot());
}

std::shared_ptr<Window> InterfaceDefinition::load(Application& application) {
  if (!loaderSlot()) return nullptr;
  return loaderSlot()(application);
}

}  // namespace ui
