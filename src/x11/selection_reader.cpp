/*
 * Asks a selection's owner for one form at a time and collects the answer from a property on a
 * private window. A read sends the request, waits for the owner's notice, peeks at the size and
 * then takes the property whole or, for an INCR answer, piece by piece; the list of targets is
 * such a read, decoded into atom names. One deadline covers all the waiting of a read. A read
 * given up midway replaces the window, so that late events carry an id that next_event skips.
 */
#include "x11/selection_reader.h"

#include <X11/Xatom.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace corvel::x11 {

namespace {

std::string atom_name(Display* display, Atom atom) {
  // None is not an atom, and asking the server for its name would raise an X error.
  if (atom == None) return "";
  char* name = XGetAtomName(display, atom);
  std::string copy = name ? name : "";
  if (name) XFree(name);
  return copy;
}

// A property as it stands, read whole (and deleted, which tells an INCR owner to send more).
struct Property {
  Atom type = None;
  int format = 8;
  std::string bytes;
};

std::optional<Property> take_property(Display* display, Window window, Atom property) {
  ErrorTrap trap(display);
  Property taken;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units and is large enough to ask for everything at once; the server
  // honours the delete flag only when no bytes are left unread.
  const int status = XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True,
                                        AnyPropertyType, &taken.type, &taken.format, &count,
                                        &remaining, &data);
  std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
  if (status != Success || trap.sync() != 0) return std::nullopt;
  // Xlib hands format-32 items over as longs, so where a long has 8 bytes three atoms take 24
  // bytes here, not 12.
  const std::size_t item = taken.format == 32 ? sizeof(long) : taken.format == 16 ? sizeof(short) : 1;
  if (data) taken.bytes.assign(reinterpret_cast<const char*>(data), count * item);
  return taken;
}

// The property's type and size in bytes without reading it.
std::optional<std::pair<Atom, std::size_t>> peek_property(Display* display, Window window, Atom property) {
  ErrorTrap trap(display);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  // A read of length zero returns no data but reports the type and, as the remainder, the full
  // size. The size is the server's count: three format-32 items are 12 bytes. A missing property
  // also succeeds, with type None and size 0.
  const int status = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType,
                                        &type, &format, &count, &remaining, &data);
  if (data) XFree(data);
  if (status != Success || trap.sync() != 0) return std::nullopt;
  return std::pair{type, static_cast<std::size_t>(remaining)};
}

}  // namespace

std::unique_ptr<SelectionReader> SelectionReader::open(const char* selection) {
  DisplayPtr display = open_display();
  if (!display) return nullptr;
  // Interned before the next line moves the display into the reader.
  const Atom atom = XInternAtom(display.get(), selection, False);
  return std::unique_ptr<SelectionReader>(new SelectionReader(std::move(display), atom));
}

SelectionReader::SelectionReader(DisplayPtr display, Atom selection)
    : display_(std::move(display)),
      selection_(selection),
      property_(XInternAtom(display_.get(), "CORVEL_SELECTION_READ", False)),
      incr_(XInternAtom(display_.get(), "INCR", False)),
      targets_(XInternAtom(display_.get(), "TARGETS", False)) {
  renew_window();
}

SelectionReader::~SelectionReader() {
  // The members are destroyed after this body, so the connection is still open here.
  if (window_) XDestroyWindow(display_.get(), window_);
}

void SelectionReader::renew_window() {
  Display* display = display_.get();
  if (window_) XDestroyWindow(display, window_);
  window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
  // The pieces of an INCR transfer are announced by property events, which arrive only if
  // selected; SelectionNotify comes without that.
  XSelectInput(display, window_, PropertyChangeMask);
  XFlush(display);
}

bool SelectionReader::has_owner() { return XGetSelectionOwner(display_.get(), selection_) != None; }

template <class Wanted>
bool SelectionReader::next_event(XEvent& event, Clock::time_point deadline, Wanted wanted) {
  Display* display = display_.get();
  for (;;) {
    // Xlib's own queue is emptied before polling, because events it has already read no longer
    // make the socket readable.
    while (XPending(display)) {
      XNextEvent(display, &event);
      // Events of windows given up earlier belong to transfers no longer read.
      if (event.xany.window == window_ && wanted(event)) return true;
    }
    // Rounded up, so that 0.3 ms left still waits 1 ms instead of counting as past the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    // An interrupted poll goes round again with the remaining time worked out afresh.
    if (poll(&connection, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 && errno != EINTR)
      return false;
  }
}

std::optional<std::vector<std::string>> SelectionReader::targets(Clock::time_point deadline) {
  SelectionRead answer = read("TARGETS", deadline, 64 * 1024);
  // A refusal becomes an empty list, while a timeout or an answer over the bound carries no form
  // and gives none below.
  if (answer.outcome == ReadOutcome::Refused) return std::vector<std::string>{};
  if (!answer.form) return std::nullopt;
  const std::string& bytes = answer.form->bytes;
  std::vector<std::string> names;
  if (answer.form->format != 32) return names;
  // Steps by the size of a long, matching how take_property stores format-32 items.
  for (std::size_t at = 0; at + sizeof(long) <= bytes.size(); at += sizeof(long)) {
    Atom atom = 0;
    std::memcpy(&atom, bytes.data() + at, sizeof(long));
    names.push_back(atom_name(display_.get(), atom));
  }
  return names;
}

SelectionRead SelectionReader::read(const std::string& target, Clock::time_point deadline,
                                    std::size_t max_bytes) {
  Display* display = display_.get();
  SelectionRead answer;
  const Atom wanted = XInternAtom(display, target.c_str(), False);
  XConvertSelection(display, selection_, wanted, property_, window_, CurrentTime);
  XFlush(display);
  auto give_up = [&](ReadOutcome outcome) {
    renew_window();
    answer.outcome = outcome;
    return answer;
  };
  XEvent event;
  // Any SelectionNotify on this window answers this request, since a read that times out here
  // replaces the window.
  if (!next_event(event, deadline, [](const XEvent& e) { return e.type == SelectionNotify; }))
    return give_up(ReadOutcome::TimedOut);
  // The outcome starts as Refused, and with no transfer under way the window can stay.
  if (event.xselection.property == None) return answer;  // refused
  auto peeked = peek_property(display, window_, property_);
  if (!peeked) return give_up(ReadOutcome::Refused);
  answer.bytes_seen = peeked->second;
  if (peeked->first != incr_) {
    if (peeked->second > max_bytes) return give_up(ReadOutcome::TooLarge);
    auto whole = take_property(display, window_, property_);
    if (!whole) return give_up(ReadOutcome::Refused);
    answer.outcome = ReadOutcome::Read;
    answer.form = SelectionForm{target, atom_name(display, whole->type), whole->format, std::move(whole->bytes)};
    return answer;
  }
  // INCR: the owner names a lower bound of the size, then sends pieces, each once the last one
  // was deleted, and an empty piece at the end.
  auto announced = take_property(display, window_, property_);
  if (!announced) return give_up(ReadOutcome::Refused);
  // The bound is a format-32 item and so fills a long. A shorter announcement sets no bound, and
  // the check on each piece still applies.
  if (announced->bytes.size() >= sizeof(long)) {
    long bound = 0;
    std::memcpy(&bound, announced->bytes.data(), sizeof(long));
    answer.bytes_seen = static_cast<std::size_t>(bound);
    if (answer.bytes_seen > max_bytes) return give_up(ReadOutcome::TooLarge);
  }
  SelectionForm form{target, "", 8, ""};
  for (;;) {
    // Our own deletions raise events for the same property, so only new values count. The owner
    // sets the announcement before it sends SelectionNotify, so that event was already passed over
    // in the first wait.
    if (!next_event(event, deadline, [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.atom == property_ && e.xproperty.state == PropertyNewValue;
        }))
      return give_up(ReadOutcome::TimedOut);
    auto size = peek_property(display, window_, property_);
    if (!size) return give_up(ReadOutcome::Refused);
    // Checked before the piece is fetched: with 60 bytes of text held and 50 waiting, a bound of
    // 100 gives up and reports at least 110.
    if (form.bytes.size() + size->second > max_bytes) {
      answer.bytes_seen = std::max(answer.bytes_seen, form.bytes.size() + size->second);
      return give_up(ReadOutcome::TooLarge);
    }
    auto piece = take_property(display, window_, property_);
    if (!piece) return give_up(ReadOutcome::Refused);
    XFlush(display);  // the deletion asks for the next piece
    // Leaves before type and format are overwritten, so the form keeps those of the last piece
    // that held data.
    if (piece->bytes.empty()) break;
    form.type = atom_name(display, piece->type);
    form.format = piece->format;
    form.bytes += piece->bytes;
  }
  answer.outcome = ReadOutcome::Read;
  answer.form = std::move(form);
  return answer;
}

}  // namespace corvel::x11
