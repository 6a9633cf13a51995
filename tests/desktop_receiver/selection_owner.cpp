/*
 * Owns an X selection from a thread with its own display connection and answers other clients'
 * requests for it. The constructor starts the thread and blocks until the selection is taken or
 * the attempt has failed; the destructor sets a stop flag and joins. Small forms are written to
 * the requestor's property in one go, while larger ones go through INCR, where each deletion of
 * the property by the requestor releases the next piece. The forms must stay unchanged once the
 * thread runs.
 */
#include "desktop_receiver/selection_owner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <map>
#include <thread>

#include "x11/x11_connection.h"

namespace corvel::testing {

namespace {

constexpr std::size_t kPiece = 64 * 1024;  // within the core request size of every server

// The pattern depends on the absolute offset, so pieces made separately join into one unbroken
// run: for a form of 65546 bytes, the piece at 65536 has 10 bytes and starts with 'q' (65536 % 26
// is 16). At the end of the form the result is empty, which is what closes a transfer.
std::string bytes_of(const OfferedForm& form, std::size_t from, std::size_t count) {
  if (!form.text.empty()) return form.text.substr(from, count);
  std::string bytes(std::min(count, form.size - std::min(from, form.size)), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (from + i) % 26);
  return bytes;
}

std::size_t size_of(const OfferedForm& form) { return form.text.empty() ? form.size : form.text.size(); }

// Progress of one INCR transfer. `form` points into forms_; `done` means the closing empty piece
// is written and only its deletion is awaited.
struct Transfer {
  const OfferedForm* form;
  Atom type;
  std::size_t sent = 0;
  bool done = false;
};

}  // namespace

SelectionOwner::SelectionOwner(const char* selection, std::vector<OfferedForm> forms, bool honest_size)
    : forms_(std::move(forms)), honest_size_(honest_size), selection_(selection) {
  thread_ = std::thread([this] { serve(); });
  // serve() takes the selection before its loop, or gives up at once.
  while (!owned_ && !gave_up_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

SelectionOwner::~SelectionOwner() {
  stop_ = true;
  thread_.join();
}

void SelectionOwner::serve() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    gave_up_ = true;
    return;
  }
  serve_on(display);
  // Set after the loop too: if another client takes the selection before the constructor next
  // looks at owned_, this still ends its wait.
  gave_up_ = true;
  XCloseDisplay(display);
}

void SelectionOwner::serve_on(Display* display) {
  // Requestors that went away leave errors that are answers, not faults.
  x11::ErrorTrap trap(display);
  const Atom selection = XInternAtom(display, selection_.c_str(), False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom incr = XInternAtom(display, "INCR", False);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, selection, window, CurrentTime);
  owned_ = XGetSelectionOwner(display, selection) == window;
  if (!owned_) gave_up_ = true;
  std::map<std::pair<Window, Atom>, Transfer> transfers;
  // An empty piece tells the requestor that the transfer is complete: 150000 bytes go out as
  // 65536, 65536, 18928 and 0.
  auto send_piece = [&](std::pair<Window, Atom> key, Transfer& transfer) {
    const std::string piece = bytes_of(*transfer.form, transfer.sent, kPiece);
    XChangeProperty(display, key.first, key.second, transfer.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
    transfer.sent += piece.size();
    if (piece.empty()) transfer.done = true;
  };
  while (!stop_ && owned_) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == SelectionClear) {
        owned_ = false;
      } else if (event.type == SelectionRequest) {
        const XSelectionRequestEvent& request = event.xselectionrequest;
        // Older clients may name no property; by convention the target's atom then serves as the
        // property.
        const Atom property = request.property == None ? request.target : request.property;
        XSelectionEvent answer{SelectionNotify, 0, True, display, request.requestor, request.selection,
                               request.target, property, request.time};
        const OfferedForm* form = nullptr;
        for (const auto& offered : forms_)
          if (XInternAtom(display, offered.target.c_str(), False) == request.target) form = &offered;
        if (request.target == targets) {
          std::vector<Atom> atoms{targets};
          for (const auto& offered : forms_) atoms.push_back(XInternAtom(display, offered.target.c_str(), False));
          XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        } else if (!form) {
          answer.property = None;
        } else if (size_of(*form) <= kPiece) {
          const std::string bytes = bytes_of(*form, 0, kPiece);
          XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        } else {
          // Selected before the INCR property is written, or the deletion that asks for the first
          // piece could go unseen. The structure events tell when a requestor's window is
          // destroyed, so that its transfers can be dropped.
          XSelectInput(display, request.requestor, PropertyChangeMask | StructureNotifyMask);
          const long announced = honest_size_ ? static_cast<long>(size_of(*form)) : 0;
          XChangeProperty(display, request.requestor, property, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&announced), 1);
          transfers[{request.requestor, property}] = Transfer{form, request.target};
        }
        // Sent after the property is written, because the requestor reads it on this event.
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
      } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
        auto found = transfers.find({event.xproperty.window, event.xproperty.atom});
        if (found == transfers.end()) continue;
        if (found->second.done) {
          transfers.erase(found);
        } else {
          send_piece(found->first, found->second);
        }
      } else if (event.type == DestroyNotify) {
        std::erase_if(transfers, [&](const auto& entry) { return entry.first.first == event.xdestroywindow.window; });
      }
    }
    XFlush(display);
    // The wait is capped at 20 ms, so stop_ is noticed even when no event arrives.
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    poll(&connection, 1, 20);
  }
  XDestroyWindow(display, window);
}

// With a count of 4 the text form goes in before form 2, giving five entries; with a count of 0
// there is no text form either.
std::vector<OfferedForm> many_forms(std::size_t count, std::size_t size, const std::string& text) {
  std::vector<OfferedForm> forms;
  for (std::size_t n = 0; n < count; ++n) {
    if (n == count / 2) forms.push_back({"UTF8_STRING", text});
    forms.push_back({"application/x-corvel-form-" + std::to_string(n), "", size});
  }
  return forms;
}

}  // namespace corvel::testing
