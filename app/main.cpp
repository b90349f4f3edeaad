/*
 * Hands control to the platform, which creates KQAppDelegate from its class name.
 */
#include "KQAppDelegate.h"
#include "ui/Application.h"

int main(int argc, char* argv[]) {
  return ui::UIApplicationMain(argc, argv, nullptr, ui::NSStringFromClass<KQAppDelegate>());
}
