#include "desktop/gui/testing/clipboard_manager.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>

#include "base/gcc_false_positive.hpp"

namespace desktop::gui::testing {
namespace {

constexpr std::chrono::seconds kStartWait{30};

struct Atoms {
  Atom manager, clipboard, save_targets, targets, utf8, keep;
  explicit Atoms(Display* d)
      : manager(XInternAtom(d, "CLIPBOARD_MANAGER", False)),
        clipboard(XInternAtom(d, "CLIPBOARD", False)),
        save_targets(XInternAtom(d, "SAVE_TARGETS", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)),
        keep(XInternAtom(d, "SIDEWELL_TEST_KEPT", False)) {}
};

void notify(Display* d, const XSelectionRequestEvent& request, Atom property) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = d;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.property = property;
  reply.xselection.time = request.time;
  XSendEvent(d, request.requestor, False, NoEventMask, &reply);
  XFlush(d);
}

}  // namespace

ClipboardManager::ClipboardManager() : thread_([this] { serve(); }) {}

ClipboardManager::~ClipboardManager() {
  stop_ = true;
  thread_.join();
}

bool ClipboardManager::ready() {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kStartWait, [&] { return ready_.has_value(); });
  return ready_.value_or(false);
}

std::optional<std::string> ClipboardManager::kept() {
  std::lock_guard lock(mutex_);
  return kept_;
}

void ClipboardManager::serve() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::lock_guard lock(mutex_);
    ready_ = false;
    changed_.notify_all();
    return;
  }
  const Atoms a(d);
  const Window own = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, own, PropertyChangeMask);
  XSetSelectionOwner(d, a.manager, own, CurrentTime);
  {
    std::lock_guard lock(mutex_);
    ready_ = XGetSelectionOwner(d, a.manager) == own;
    changed_.notify_all();
  }
  std::string text;
  // The program that asked us to keep its clipboard waits for this answer
  // until we have copied it.
  std::optional<XSelectionRequestEvent> saving;
  pollfd fd{ConnectionNumber(d), POLLIN, 0};
  while (!stop_) {
    if (XPending(d) == 0) {
      (void)poll(&fd, 1, 50);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == SelectionRequest) {
      const XSelectionRequestEvent& r = e.xselectionrequest;
      if (r.selection == a.manager && r.target == a.save_targets) {
        saving = r;
        XConvertSelection(d, a.clipboard, a.utf8, a.keep, own, r.time);
        XFlush(d);
      } else if (r.selection == a.clipboard && r.target == a.targets) {
        const Atom offered[] = {a.targets, a.utf8, XA_STRING};
        XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 3);
        notify(d, r, r.property);
      } else if (r.selection == a.clipboard && (r.target == a.utf8 || r.target == XA_STRING)) {
        XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        notify(d, r, r.property);
      } else {
        notify(d, r, None);
      }
    } else if (e.type == SelectionNotify && e.xselection.selection == a.clipboard && saving) {
      if (e.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, own, a.keep, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr) {
          text.assign(reinterpret_cast<const char*>(data), items);
          XFree(data);
          XSetSelectionOwner(d, a.clipboard, own, CurrentTime);
          std::lock_guard lock(mutex_);
          kept_ = text;
          changed_.notify_all();
        }
      }
      // Read only once engaged, but g++ inlines the copy of the optional's
      // member and reads it as unset.
      SW_GCC_FALSE_POSITIVE("-Wmaybe-uninitialized")
      notify(d, *saving, saving->property);
      SW_GCC_FALSE_POSITIVE_END
      saving.reset();
    }
  }
  XDestroyWindow(d, own);
  XCloseDisplay(d);
}

}  // namespace desktop::gui::testing
