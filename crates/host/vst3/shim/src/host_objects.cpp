// The host objects handed to VST3 plug-ins.
#include <poll.h>

#include <algorithm>
#include <cstring>

#include "qor_vst3_shim/host_objects.hpp"

namespace qor_vst3_shim {

// Code that counts bytes for arrays of these two types depends on their exact layout. A target
// where padding or pointer size changes either one stops at compile time here.
static_assert(sizeof(Queue) == 32);
static_assert(sizeof(OutQueue) == 272);

// ---- memory stream ----

v3::tresult MemoryStream::queryInterface(const std::uint8_t* iid, void** obj) {
  if (obj == nullptr) return v3::kInvalidArgument;
  if (v3::same_uid(iid, v3::IBStream::iid) || v3::same_uid(iid, v3::FUnknown::iid)) {
    *obj = static_cast<v3::IBStream*>(this);
  } else if (v3::same_uid(iid, v3::ISizeableStream::iid)) {
    *obj = static_cast<v3::ISizeableStream*>(this);
  } else {
    *obj = nullptr;
    return v3::kNoInterface;
  }
  addRef();
  return v3::kResultOk;
}

std::uint32_t MemoryStream::release() {
  const std::uint32_t left = --refs_;
  // The count is copied to a local first because no member may be read once the object has deleted
  // itself.
  if (left == 0) delete this;
  return left;
}

v3::tresult MemoryStream::read(void* buffer, std::int32_t bytes, std::int32_t* bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (bytes < 0 || (buffer == nullptr && bytes > 0)) return v3::kInvalidArgument;
  const auto have = static_cast<std::int64_t>(size());
  // Seeking or shrinking can leave the position past the end, which makes the difference negative,
  // so the clamp turns it into a read of nothing. With 10 bytes stored and the position at 8, a
  // request for 4 copies 2 and still answers kResultOk, so callers have to look at bytesRead to
  // notice the end.
  const std::int64_t n = std::clamp<std::int64_t>(have - pos_, 0, bytes);
  if (n > 0) std::memcpy(buffer, data() + pos_, static_cast<std::size_t>(n));
  pos_ += n;
  if (bytesRead != nullptr) *bytesRead = static_cast<std::int32_t>(n);
  return v3::kResultOk;
}

v3::tresult MemoryStream::write(void* buffer, std::int32_t bytes, std::int32_t* bytesWritten) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  // A stream over borrowed memory is read-only: writes are refused here and resizing is refused in
  // setStreamSize.
  if (view_ != nullptr) return v3::kResultFalse;
  if (bytes < 0 || (buffer == nullptr && bytes > 0)) return v3::kInvalidArgument;
  const auto end = static_cast<std::size_t>(pos_) + static_cast<std::size_t>(bytes);
  try {
    // Growing by resize zero-fills any gap left by an earlier seek past the end. With 4 bytes
    // stored and the position at 10, writing 2 bytes gives a size of 12 with bytes 4 to 9 zero. A
    // write inside the existing data overwrites it and leaves the size alone.
    if (end > bytes_.size()) bytes_.resize(end);
  } catch (const std::bad_alloc&) {
    return v3::kOutOfMemory;
  }
  if (bytes > 0) std::memcpy(bytes_.data() + pos_, buffer, static_cast<std::size_t>(bytes));
  pos_ = static_cast<std::int64_t>(end);
  if (bytesWritten != nullptr) *bytesWritten = bytes;
  return v3::kResultOk;
}

// A target past the end is accepted and changes no data; read then returns nothing and write fills
// the gap. A negative target or unknown mode is refused with the position left where it was.
v3::tresult MemoryStream::seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) {
  std::int64_t base = 0;
  if (mode == v3::kIBSeekCur) base = pos_;
  else if (mode == v3::kIBSeekEnd) base = static_cast<std::int64_t>(size());
  else if (mode != v3::kIBSeekSet) return v3::kInvalidArgument;
  const std::int64_t to = base + pos;
  if (to < 0) return v3::kInvalidArgument;
  pos_ = to;
  if (result != nullptr) *result = pos_;
  return v3::kResultOk;
}

v3::tresult MemoryStream::tell(std::int64_t* pos) {
  if (pos == nullptr) return v3::kInvalidArgument;
  *pos = pos_;
  return v3::kResultOk;
}

v3::tresult MemoryStream::getStreamSize(std::int64_t* size_out) {
  if (size_out == nullptr) return v3::kInvalidArgument;
  *size_out = static_cast<std::int64_t>(size());
  return v3::kResultOk;
}

v3::tresult MemoryStream::setStreamSize(std::int64_t new_size) {
  if (view_ != nullptr || new_size < 0) return v3::kResultFalse;
  try {
    // The position is not moved when the stream shrinks, so it may end up beyond the new end, a
    // state that read and write both handle.
    bytes_.resize(static_cast<std::size_t>(new_size));
  } catch (const std::bad_alloc&) {
    return v3::kOutOfMemory;
  }
  return v3::kResultOk;
}

// ---- attribute list and message ----

std::uint32_t AttributeList::release() {
  const std::uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

v3::tresult AttributeList::setInt(const char* id, std::int64_t value) {
  if (id == nullptr) return v3::kInvalidArgument;
  // Each id holds one value of one type. Storing under an existing id replaces the old value even
  // when the type differs, after which the getter for the old type answers kResultFalse.
  items_[id] = value;
  return v3::kResultOk;
}

v3::tresult AttributeList::getInt(const char* id, std::int64_t* value) {
  if (id == nullptr || value == nullptr) return v3::kInvalidArgument;
  const auto it = items_.find(std::string_view(id));
  // A missing id and an id holding another type give the same answer, with no conversion between
  // integer and float, and the caller's variable stays untouched.
  if (it == items_.end() || !std::holds_alternative<std::int64_t>(it->second)) return v3::kResultFalse;
  *value = std::get<std::int64_t>(it->second);
  return v3::kResultOk;
}

v3::tresult AttributeList::setFloat(const char* id, double value) {
  if (id == nullptr) return v3::kInvalidArgument;
  items_[id] = value;
  return v3::kResultOk;
}

v3::tresult AttributeList::getFloat(const char* id, double* value) {
  if (id == nullptr || value == nullptr) return v3::kInvalidArgument;
  const auto it = items_.find(std::string_view(id));
  if (it == items_.end() || !std::holds_alternative<double>(it->second)) return v3::kResultFalse;
  *value = std::get<double>(it->second);
  return v3::kResultOk;
}

v3::tresult AttributeList::setString(const char* id, const v3::char16* string) {
  if (id == nullptr || string == nullptr) return v3::kInvalidArgument;
  // The text is copied up to its first NUL, so the caller's buffer must be terminated but need not
  // outlive the call.
  items_[id] = std::u16string(string);
  return v3::kResultOk;
}

v3::tresult AttributeList::getString(const char* id, v3::char16* string, std::uint32_t sizeInBytes) {
  if (id == nullptr || string == nullptr || sizeInBytes < sizeof(v3::char16)) return v3::kInvalidArgument;
  const auto it = items_.find(std::string_view(id));
  if (it == items_.end() || !std::holds_alternative<std::u16string>(it->second)) return v3::kResultFalse;
  const auto& s = std::get<std::u16string>(it->second);
  // The size is in bytes while the text is counted in 16-bit units, and one unit is kept for the
  // NUL. A buffer of 8 bytes holds 4 units, so at most 3 characters' worth is copied. A longer
  // text is cut and still answers kResultOk. The minimum size checked above keeps the subtraction
  // from wrapping below zero.
  const std::size_t n = std::min<std::size_t>(s.size(), sizeInBytes / sizeof(v3::char16) - 1);
  std::copy_n(s.data(), n, string);
  string[n] = 0;
  return v3::kResultOk;
}

v3::tresult AttributeList::setBinary(const char* id, const void* data, std::uint32_t sizeInBytes) {
  if (id == nullptr || (data == nullptr && sizeInBytes > 0)) return v3::kInvalidArgument;
  const auto* p = static_cast<const std::uint8_t*>(data);
  items_[id] = std::vector<std::uint8_t>(p, p + sizeInBytes);
  return v3::kResultOk;
}

// Hands out a pointer into the stored vector, not a copy. It stays valid until the id is set again
// or the list is destroyed, and the caller must not free it.
v3::tresult AttributeList::getBinary(const char* id, const void** data, std::uint32_t* sizeInBytes) {
  if (id == nullptr || data == nullptr || sizeInBytes == nullptr) return v3::kInvalidArgument;
  const auto it = items_.find(std::string_view(id));
  if (it == items_.end() || !std::holds_alternative<std::vector<std::uint8_t>>(it->second)) return v3::kResultFalse;
  const auto& v = std::get<std::vector<std::uint8_t>>(it->second);
  *data = v.data();
  *sizeInBytes = static_cast<std::uint32_t>(v.size());
  return v3::kResultOk;
}

Message::Message() : attributes_(new AttributeList) {}
// Gives up only the message's own reference, so a list that a plug-in has retained with addRef
// outlives the message.
Message::~Message() { attributes_->release(); }

std::uint32_t Message::release() {
  const std::uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

void Message::setMessageID(v3::FIDString id) {
  // The flag keeps a null id distinct from an empty one, since both leave the same text in id_.
  has_id_ = id != nullptr;
  id_ = id != nullptr ? id : "";
}

// ---- run loop and host application ----

v3::tresult RunLoop::registerEventHandler(v3::IEventHandler* handler, v3::FileDescriptor fd) {
  if (handler == nullptr || fd < 0) return v3::kInvalidArgument;
  std::lock_guard lock(mu_);
  // The handler pointer is stored without taking a reference, so it has to stay alive until it is
  // unregistered. One handler may watch several descriptors, each as its own entry.
  fds_.push_back({handler, fd});
  return v3::kResultOk;
}

v3::tresult RunLoop::unregisterEventHandler(v3::IEventHandler* handler) {
  std::lock_guard lock(mu_);
  // Removes every descriptor registered for this handler, not just one; kResultFalse means there
  // was none.
  const auto n = std::erase_if(fds_, [&](const Fd& f) { return f.handler == handler; });
  return n > 0 ? v3::kResultOk : v3::kResultFalse;
}

v3::tresult RunLoop::registerTimer(v3::ITimerHandler* handler, v3::TimerInterval milliseconds) {
  if (handler == nullptr || milliseconds == 0) return v3::kInvalidArgument;
  std::lock_guard lock(mu_);
  // A next time of 0 marks a timer that has not been scheduled yet. The clock is known only to
  // service, which fills in the first due time.
  timers_.push_back({handler, milliseconds, 0});
  return v3::kResultOk;
}

v3::tresult RunLoop::unregisterTimer(v3::ITimerHandler* handler) {
  std::lock_guard lock(mu_);
  const auto n = std::erase_if(timers_, [&](const Timer& t) { return t.handler == handler; });
  return n > 0 ? v3::kResultOk : v3::kResultFalse;
}

std::size_t RunLoop::registrations() const {
  std::lock_guard lock(mu_);
  return fds_.size() + timers_.size();
}

void RunLoop::service(std::uint64_t now_ms) {
  // Handlers may unregister themselves (or others) while called, so each
  // round works on a copy and calls only those still registered.
  std::vector<Fd> fds;
  std::vector<v3::ITimerHandler*> due;
  {
    std::lock_guard lock(mu_);
    fds = fds_;
    for (auto& t : timers_) {
      // The first round only starts the timer. With an interval of 50 first seen at 1000, it is
      // due at 1050; a round at 1070 fires it once and sets 1120. Counting from the current time
      // means that late rounds do not cause a burst of catch-up calls.
      if (t.next == 0) t.next = now_ms + t.every;
      if (now_ms >= t.next) {
        due.push_back(t.handler);
        t.next = now_ms + t.every;
      }
    }
  }
  for (const auto& f : fds) {
    pollfd p{f.fd, POLLIN, 0};
    // The zero timeout makes this a check without waiting, so an idle descriptor does not hold up
    // the UI thread. Errors and interrupted polls are skipped until the next round.
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) continue;
    bool still = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& g : fds_) still = still || (g.handler == f.handler && g.fd == f.fd);
    }
    // Called with the lock released, because a handler may register or unregister from inside the
    // callback and those functions take the same lock.
    if (still) f.handler->onFDIsSet(f.fd);
  }
  for (auto* h : due) {
    bool still = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& t : timers_) still = still || t.handler == h;
    }
    if (still) h->onTimer();
  }
}

v3::tresult HostApplication::queryInterface(const std::uint8_t* iid, void** obj) {
  if (obj == nullptr) return v3::kInvalidArgument;
  if (v3::same_uid(iid, v3::IHostApplication::iid) || v3::same_uid(iid, v3::FUnknown::iid)) {
    *obj = static_cast<v3::IHostApplication*>(this);
    // No reference is added for either interface: the shared host from global() is never deleted,
    // and the run loop is a member of it.
    return v3::kResultOk;
  }
  if (v3::same_uid(iid, v3::IRunLoop::iid)) {
    *obj = static_cast<v3::IRunLoop*>(&loop_);
    return v3::kResultOk;
  }
  *obj = nullptr;
  return v3::kNoInterface;
}

v3::tresult HostApplication::getName(v3::String128 name) {
  if (name == nullptr) return v3::kInvalidArgument;
  to_str16("Qor", name);
  return v3::kResultOk;
}

// Creates only messages and attribute lists. The new object goes out without a further addRef, so
// its initial reference belongs to the caller, who ends it with release.
v3::tresult HostApplication::createInstance(const std::uint8_t* cid, const std::uint8_t* iid, void** obj) {
  if (obj == nullptr) return v3::kInvalidArgument;
  *obj = nullptr;
  // Plug-ins ask with the interface id as the class id too.
  const auto asks = [&](const v3::Uid& u) { return v3::same_uid(cid, u) && v3::same_uid(iid, u); };
  try {
    if (asks(v3::IMessage::iid)) {
      *obj = static_cast<v3::IMessage*>(new Message);
      return v3::kResultOk;
    }
    if (asks(v3::IAttributeList::iid)) {
      *obj = static_cast<v3::IAttributeList*>(new AttributeList);
      return v3::kResultOk;
    }
  } catch (const std::bad_alloc&) {
    return v3::kOutOfMemory;
  }
  return v3::kNoInterface;
}

HostApplication& HostApplication::global() {
  // Allocated once and deliberately not destroyed, so pointers that plug-ins still hold remain
  // valid while the process shuts down.
  static HostApplication* host = new HostApplication;
  return *host;
}

// ---- parameter lists and events ----

v3::tresult Queue::getPoint(std::int32_t index, std::int32_t* sampleOffset, v3::ParamValue* value) {
  if (index < 0 || index >= count) return v3::kResultFalse;
  if (sampleOffset != nullptr) *sampleOffset = points[index].offset;
  if (value != nullptr) *value = points[index].value;
  return v3::kResultOk;
}

v3::IParamValueQueue* Changes::getParameterData(std::int32_t index) {
  if (index < 0 || index >= count) return nullptr;
  return &queues[index];
}

v3::tresult OutQueue::getPoint(std::int32_t index, std::int32_t* sampleOffset, v3::ParamValue* value) {
  if (index < 0 || index >= count) return v3::kResultFalse;
  if (sampleOffset != nullptr) *sampleOffset = points[index].offset;
  if (value != nullptr) *value = points[index].value;
  return v3::kResultOk;
}

v3::tresult OutQueue::addPoint(std::int32_t sampleOffset, v3::ParamValue value, std::int32_t* index) {
  // When the queue is full the last slot is overwritten, so the final value of the block survives
  // while intermediate points are lost. The index reported is then that of the last slot again.
  const std::int32_t at = count < kPoints ? count++ : kPoints - 1;
  points[at] = {sampleOffset, value};
  if (index != nullptr) *index = at;
  return v3::kResultOk;
}

v3::IParamValueQueue* OutChanges::getParameterData(std::int32_t index) {
  if (index < 0 || index >= count) return nullptr;
  return &queues[index];
}

v3::IParamValueQueue* OutChanges::addParameterData(const v3::ParamID* id, std::int32_t* index) {
  if (id == nullptr) return nullptr;
  // The search comes before the capacity check so that a parameter already listed keeps its queue
  // even when the list is full. Only a new id is turned away, with a null pointer.
  for (std::int32_t i = 0; i < count; ++i) {
    if (queues[i].id == *id) {
      if (index != nullptr) *index = i;
      return &queues[i];
    }
  }
  if (count >= capacity) return nullptr;
  OutQueue& q = queues[count];
  q.id = *id;
  // Slots are reused, so points left from an earlier use have to be discarded before the queue is
  // handed out.
  q.count = 0;
  if (index != nullptr) *index = count;
  ++count;
  return &q;
}

v3::tresult FixedEvents::getEvent(std::int32_t index, v3::Event* e) {
  if (e == nullptr || index < 0 || index >= count) return v3::kResultFalse;
  *e = slots[index];
  return v3::kResultOk;
}

v3::tresult FixedEvents::addEvent(v3::Event* e) {
  // A full list refuses the event instead of growing, which keeps allocation out of the audio
  // path.
  if (e == nullptr || count >= capacity) return v3::kResultFalse;
  slots[count++] = *e;
  return v3::kResultOk;
}

// ---- component handler ----

v3::tresult ComponentHandler::performEdit(v3::ParamID id, v3::ParamValue valueNormalized) {
  {
    // The lock serialises the threads that report edits, leaving the ring with one producer at a
    // time. The consumer, take_edit, does not take it and so never waits.
    std::lock_guard lock(mu);
    const std::uint32_t h = head.load(std::memory_order_relaxed);
    const std::uint32_t t = tail.load(std::memory_order_acquire);
    // Both counters run freely and wrap; unsigned subtraction still gives the fill level, for
    // instance 5 with head at 3 and tail at 0xFFFFFFFE. This and the index mask need kRing to be a
    // power of two. When full, the new edit is dropped and counted, and the older ones stay.
    if (h - t < kRing) {
      // The queued value is rounded to float precision, while the controller below receives the
      // unrounded one.
      ring[h & (kRing - 1)] = {id, static_cast<double>(static_cast<float>(valueNormalized))};
      head.store(h + 1, std::memory_order_release);
    } else {
      dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Counts dropped edits too, and is raised after the ring is updated, so whoever sees the new
  // count can already find the edit if it was queued.
  edits.fetch_add(1, std::memory_order_acq_rel);
  // The controller is set only if it does not already hold the value, which spares it a redundant
  // call for an edit it has applied itself.
  if (controller != nullptr && controller->getParamNormalized(id) != valueNormalized)
    return controller->setParamNormalized(id, valueNormalized);
  return v3::kResultOk;
}

v3::tresult ComponentHandler::restartComponent(std::int32_t flags) {
  // Flags accumulate until they are collected, so several requests merge into one and nothing is
  // restarted inside the plug-in's call.
  restart.fetch_or(static_cast<std::uint32_t>(flags), std::memory_order_acq_rel);
  return v3::kResultOk;
}

bool ComponentHandler::take_edit(std::uint32_t* id, double* value) noexcept {
  const std::uint32_t t = tail.load(std::memory_order_relaxed);
  if (head.load(std::memory_order_acquire) == t) return false;
  // The entry is copied out before the tail moves on, because the release store lets the producer
  // reuse the slot. A null id or value pointer skips that output, but the edit is consumed all the
  // same.
  const Edit e = ring[t & (kRing - 1)];
  tail.store(t + 1, std::memory_order_release);
  if (id != nullptr) *id = e.id;
  if (value != nullptr) *value = e.value;
  return true;
}

// ---- plug frame ----

v3::tresult PlugFrame::queryInterface(const std::uint8_t* iid, void** obj) {
  if (obj == nullptr) return v3::kInvalidArgument;
  if (v3::same_uid(iid, v3::IPlugFrame::iid) || v3::same_uid(iid, v3::FUnknown::iid)) {
    *obj = static_cast<v3::IPlugFrame*>(this);
    return v3::kResultOk;
  }
  if (v3::same_uid(iid, v3::IRunLoop::iid)) {
    *obj = static_cast<v3::IRunLoop*>(&HostApplication::global().run_loop());
    return v3::kResultOk;
  }
  *obj = nullptr;
  return v3::kNoInterface;
}

v3::tresult PlugFrame::resizeView(v3::IPlugView* v, v3::ViewRect* newSize) {
  if (v == nullptr || newSize == nullptr || v != view || set_size == nullptr) return v3::kInvalidArgument;
  double bw = 0, bh = 0;
  if (get_size != nullptr) get_size(ctx, &bw, &bh);
  set_size(ctx, static_cast<double>(newSize->right - newSize->left),
           static_cast<double>(newSize->bottom - newSize->top));
  double gw = static_cast<double>(newSize->right - newSize->left);
  double gh = static_cast<double>(newSize->bottom - newSize->top);
  // The window may grant another size than requested, so the real one is read back. If a view asks
  // for 800 by 600 and gets 640 by 480, onSize is told 640 by 480. Without a get_size callback the
  // requested size stands.
  if (get_size != nullptr) get_size(ctx, &gw, &gh);
  // Ends the recursion when a view calls resizeView again from within onSize and the window size
  // no longer changes. An outer call with an unchanged size still reaches onSize.
  if (gw == bw && gh == bh && resizing) return v3::kResultOk;
  v3::ViewRect r{0, 0, static_cast<std::int32_t>(gw), static_cast<std::int32_t>(gh)};
  resizing = true;
  view->onSize(&r);
  resizing = false;
  return v3::kResultOk;
}

// With the view gone, resizeView refuses further requests, so a late call cannot reach the old
// window's callbacks or context.
void PlugFrame::clear() noexcept {
  view = nullptr;
  set_size = nullptr;
  get_size = nullptr;
  ctx = nullptr;
  resizing = false;
}

// ---- text ----

void copy_str16(const v3::char16* in, char* out, std::size_t cap) noexcept {
  if (out == nullptr || cap == 0) return;
  std::size_t o = 0;
  out[0] = 0;
  if (in == nullptr) return;
  // Reading stops at 128 units even without a terminator, as a full String128 may lack one.
  for (std::size_t i = 0; i < 128 && in[i] != 0; ++i) {
    std::uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < 128 && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written below
      // as F0 9F 98 80. A surrogate without its partner becomes U+FFFD.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    char buf[4];
    std::size_t n = 0;
    if (c < 0x80) {
      buf[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
      buf[n++] = static_cast<char>(0xC0 | (c >> 6));
      buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      buf[n++] = static_cast<char>(0xE0 | (c >> 12));
      buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      buf[n++] = static_cast<char>(0xF0 | (c >> 18));
      buf[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    // Stops at a whole character and keeps a byte for the NUL. With room for 4 bytes, a one-byte
    // and a two-byte character fit, and a three-byte one after them is left out entirely.
    if (o + n + 1 > cap) break;
    std::memcpy(out + o, buf, n);
    o += n;
  }
  out[o] = 0;
}

void to_str16(std::string_view in, v3::String128 out) noexcept {
  std::size_t o = 0;
  for (std::size_t i = 0; i < in.size() && o < 127;) {
    const auto b = static_cast<unsigned char>(in[i]);
    // The replacement character stands unless a branch below recognises the lead byte and finds
    // enough bytes left. Otherwise one byte is consumed, so a three-byte sequence cut to two at
    // the end gives two replacement characters.
    std::uint32_t c = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) c = b;
    else if ((b >> 5) == 6 && i + 1 < in.size()) c = (b & 0x1F) << 6 | (in[i + 1] & 0x3F), len = 2;
    else if ((b >> 4) == 14 && i + 2 < in.size())
      c = (b & 0x0F) << 12 | (in[i + 1] & 0x3F) << 6 | (in[i + 2] & 0x3F), len = 3;
    else if ((b >> 3) == 30 && i + 3 < in.size())
      c = (b & 0x07) << 18 | (in[i + 1] & 0x3F) << 12 | (in[i + 2] & 0x3F) << 6 | (in[i + 3] & 0x3F), len = 4;
    i += len;
    if (c >= 0x10000) {
      // A pair needs two units before the slot kept for the NUL; with 126 already written it is
      // left out, not split.
      if (o + 2 > 127) break;
      c -= 0x10000;
      out[o++] = static_cast<v3::char16>(0xD800 + (c >> 10));
      out[o++] = static_cast<v3::char16>(0xDC00 + (c & 0x3FF));
    } else {
      out[o++] = static_cast<v3::char16>(c);
    }
  }
  out[o] = 0;
}

}  // namespace qor_vst3_shim
