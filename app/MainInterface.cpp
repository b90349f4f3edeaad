// The interface definition: the window, the episode list as root screen inside a navigation
// controller with its "Search" button, and the search screen presented modally in a navigation
// controller of its own with a "Cancel" button, a search bar and a result table. Registered with
// the platform at start; the platform calls it after launch. The window keeps its last row for the
// status line; `?` and F1 show the help screen over whatever screen is in front.

#include <memory>

#include "KQHelpViewController.h"
#include "KQSearchViewController.h"
#include "KQViewController.h"
#include "ui/Application.h"
#include "ui/BarButtonItem.h"
#include "ui/Event.h"
#include "ui/InterfaceDefinition.h"
#include "ui/NavigationController.h"
#include "ui/SearchBar.h"
#include "ui/StatusLine.h"
#include "ui/TableView.h"
#include "ui/TableViewCell.h"
#include "ui/View.h"
#include "ui/Window.h"

namespace {

constexpr const char* kTitleBeforeAnyChoice = "Tidewell";

void presentSearchScreen(KQViewController& presenter) {
  if (presenter.presentedViewController()) return;
  auto controller = KQSearchViewController::create();
  auto container = ui::View::create(presenter.view()->bounds());
  container->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth | ui::ViewAutoresizing::flexibleHeight);
  ui::Size size = container->bounds().size;

  auto searchBar = ui::SearchBar::create(ui::Rect{0, 0, size.width, 1});
  searchBar->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth);
  searchBar->setPlaceholder("Podcast name");
  searchBar->setDelegate(controller);
  container->addSubview(searchBar);

  auto tableView = ui::TableView::create(ui::Rect{0, 1, size.width, size.height > 1 ? size.height - 1 : 0});
  tableView->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth | ui::ViewAutoresizing::flexibleHeight);
  tableView->registerClass<ui::TableViewCell>("SearchCell", ui::TableViewCellStyle::subtitle);
  tableView->setDataSource(controller);
  tableView->setDelegate(controller);
  tableView->setScrollDelegate(controller);
  container->addSubview(tableView);

  controller->setSearchBar(searchBar);
  controller->setTableView(tableView);
  controller->setView(container);
  controller->setTitle("Search");
  auto cancel = ui::BarButtonItem::create("Cancel", controller, &KQSearchViewController::cancel);
  cancel->setKeyEquivalents({ui::KeyEvent::named(ui::Key::escape)});
  controller->navigationItem().setLeftBarButtonItem(cancel);
  // `?` is typed into the field here, so the help is F1.
  controller->navigationItem().setKeyHints({{"Esc", "Cancel", ui::KeyHintImportance::essential},
                                            {"Down", "Results", ui::KeyHintImportance::optional},
                                            {"Enter", "Choose", ui::KeyHintImportance::optional},
                                            {"/", "Edit", ui::KeyHintImportance::optional},
                                            {"F1", "Help", ui::KeyHintImportance::essential}});
  presenter.presentViewControllerAnimated(ui::NavigationController::create(controller), true, nullptr);
}

void presentHelpScreen(ui::Window& window) {
  ui::ViewController* front = window.frontViewController();
  if (!front) return;
  // The help is not shown over itself.
  if (auto* navigation = dynamic_cast<ui::NavigationController*>(front);
      navigation && std::dynamic_pointer_cast<KQHelpViewController>(navigation->topViewController()))
    return;
  front->presentViewControllerAnimated(ui::NavigationController::create(KQHelpViewController::create()), true,
                                       nullptr);
}

std::shared_ptr<ui::Window> loadMainInterface(ui::Application&) {
  auto window = ui::Window::create();
  window->setStatusLine(ui::StatusLine::create());
  // The window is the end of every screen's key chain: what no screen takes reaches these.
  for (const auto& key : {ui::KeyEvent::character("?"), ui::KeyEvent::named(ui::Key::f1)})
    window->addKeyCommand(key, [weakWindow = std::weak_ptr<ui::Window>(window)] {
      if (auto strong = weakWindow.lock()) presentHelpScreen(*strong);
    });
  auto controller = KQViewController::create();

  // The table is connected before the controller's view loads, as the controller expects.
  auto tableView = ui::TableView::create(window->bounds());
  tableView->setAutoresizingMask(ui::ViewAutoresizing::flexibleWidth | ui::ViewAutoresizing::flexibleHeight);
  tableView->setDataSource(controller);
  tableView->setDelegate(controller);
  controller->setTableView(tableView);
  controller->setTitle(kTitleBeforeAnyChoice);

  std::weak_ptr<KQViewController> weakController = controller;
  auto search =
      ui::BarButtonItem::create("Search", [weakController](const std::shared_ptr<foundation::Object>&) {
        if (auto presenter = weakController.lock()) presentSearchScreen(*presenter);
      });
  search->setKeyEquivalents({ui::KeyEvent::character("/"), ui::KeyEvent::character("s")});
  controller->navigationItem().setRightBarButtonItem(search);

  controller->setView(tableView);
  window->setRootViewController(ui::NavigationController::create(controller));
  return window;
}

const bool registered = ui::InterfaceDefinition::registerLoader(loadMainInterface);

}  // namespace
