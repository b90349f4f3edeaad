/*
 * Runs a command if the arguments name one, otherwise starts the UI.
 */
#include "Commands.h"
#include "KQAppDelegate.h"
#include "ui/Application.h"

int main(int argc, char* argv[]) {
  // Tests for presence, not value: status 0 also exits here.
  if (auto status = runTidewellCommand(argc, argv)) return *status;
  return ui::UIApplicationMain(argc, argv, nullptr, ui::NSStringFromClass<KQAppDelegate>());
}
