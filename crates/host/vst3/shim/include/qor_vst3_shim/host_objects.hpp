#pragma once
// The host's side of the VST3 interface: the objects a plug-in is handed or
// asks the host for. Counted objects (the memory stream, messages and
// attribute lists) start with one reference owned by their maker and delete
// themselves at the last release; the host application, the parameter
// lists, the event list, the component handler and the plug frame live
// inside their owner and answer 1 to addRef and release.
//
// Threads: the parameter lists and the event list belong to the thread that
// runs the block (never allocating); the component handler's performEdit
// may run on any thread; everything else runs on the control side.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "qor_vst3_abi/abi.hpp"

namespace qor_vst3_shim {

namespace v3 = qor_vst3_abi;

/// One input parameter point: parameter id, sample offset, normalized value (16 bytes).
struct ParamPoint {
  std::uint32_t id;
  std::int32_t offset;
  double value;
};
static_assert(sizeof(ParamPoint) == 16);

/// The answer of a queryInterface for an object offering `Iface` (and FUnknown) only.
template <class Iface>
v3::tresult query_one(Iface* self, const std::uint8_t* iid, void** obj) noexcept {
  if (obj == nullptr) return v3::kInvalidArgument;
  if (v3::same_uid(iid, Iface::iid) || v3::same_uid(iid, v3::FUnknown::iid)) {
    *obj = self;
    return v3::kResultOk;
  }
  *obj = nullptr;
  return v3::kNoInterface;
}

/// An object the host keeps for as long as a plug-in may use it: no count is
/// kept, and it offers `Iface` (and FUnknown) only.
template <class Iface>
class HostOwned : public Iface {
 public:
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override { return query_one<Iface>(this, iid, obj); }
  std::uint32_t addRef() override { return 1; }
  std::uint32_t release() override { return 1; }
};

/// Control side: a growable byte stream, or a read-only view of bytes it does not own.
class MemoryStream final : public v3::IBStream, public v3::ISizeableStream {
 public:
  MemoryStream() = default;
  /// A read-only view; the bytes must outlive the stream.
  MemoryStream(const void* data, std::size_t size) : view_(static_cast<const std::uint8_t*>(data)), size_(size) {}

  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override;
  std::uint32_t addRef() override { return ++refs_; }
  std::uint32_t release() override;
  v3::tresult read(void* buffer, std::int32_t bytes, std::int32_t* bytesRead) override;
  v3::tresult write(void* buffer, std::int32_t bytes, std::int32_t* bytesWritten) override;
  v3::tresult seek(std::int64_t pos, std::int32_t mode, std::int64_t* result) override;
  v3::tresult tell(std::int64_t* pos) override;
  v3::tresult getStreamSize(std::int64_t* size) override;
  v3::tresult setStreamSize(std::int64_t size) override;

  const std::uint8_t* data() const noexcept { return view_ != nullptr ? view_ : bytes_.data(); }
  std::size_t size() const noexcept { return view_ != nullptr ? size_ : bytes_.size(); }
  /// The count of references (for tests).
  std::uint32_t refs() const noexcept { return refs_.load(); }

 private:
  std::atomic<std::uint32_t> refs_{1};
  std::vector<std::uint8_t> bytes_;
  const std::uint8_t* view_ = nullptr;
  std::size_t size_ = 0;
  std::int64_t pos_ = 0;
};

/// Control side: keyed integers, floats, UTF-16 strings and byte blocks.
class AttributeList final : public v3::IAttributeList {
 public:
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    return query_one<v3::IAttributeList>(this, iid, obj);
  }
  std::uint32_t addRef() override { return ++refs_; }
  std::uint32_t release() override;
  v3::tresult setInt(const char* id, std::int64_t value) override;
  v3::tresult getInt(const char* id, std::int64_t* value) override;
  v3::tresult setFloat(const char* id, double value) override;
  v3::tresult getFloat(const char* id, double* value) override;
  v3::tresult setString(const char* id, const v3::char16* string) override;
  v3::tresult getString(const char* id, v3::char16* string, std::uint32_t sizeInBytes) override;
  v3::tresult setBinary(const char* id, const void* data, std::uint32_t sizeInBytes) override;
  v3::tresult getBinary(const char* id, const void** data, std::uint32_t* sizeInBytes) override;

 private:
  using Item = std::variant<std::int64_t, double, std::u16string, std::vector<std::uint8_t>>;
  std::atomic<std::uint32_t> refs_{1};
  std::map<std::string, Item, std::less<>> items_;
};

/// Control side: a message id and its attribute list.
class Message final : public v3::IMessage {
 public:
  Message();
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override {
    return query_one<v3::IMessage>(this, iid, obj);
  }
  std::uint32_t addRef() override { return ++refs_; }
  std::uint32_t release() override;
  v3::FIDString getMessageID() override { return has_id_ ? id_.c_str() : nullptr; }
  void setMessageID(v3::FIDString id) override;
  v3::IAttributeList* getAttributes() override { return attributes_; }

 private:
  ~Message();
  std::atomic<std::uint32_t> refs_{1};
  std::string id_;
  bool has_id_ = false;
  AttributeList* attributes_;
};

/// UI thread (Linux): file-descriptor handlers and timers a view registers,
/// served by the editor loop through `service`.
class RunLoop final : public HostOwned<v3::IRunLoop> {
 public:
  v3::tresult registerEventHandler(v3::IEventHandler* handler, v3::FileDescriptor fd) override;
  v3::tresult unregisterEventHandler(v3::IEventHandler* handler) override;
  v3::tresult registerTimer(v3::ITimerHandler* handler, v3::TimerInterval milliseconds) override;
  v3::tresult unregisterTimer(v3::ITimerHandler* handler) override;
  /// UI thread: calls the handlers whose descriptors are readable and the
  /// timers due at `now_ms` (a monotonic clock the caller chooses).
  void service(std::uint64_t now_ms);
  std::size_t registrations() const;

 private:
  struct Fd {
    v3::IEventHandler* handler;
    int fd;
  };
  struct Timer {
    v3::ITimerHandler* handler;
    std::uint64_t every;
    std::uint64_t next;  ///< 0 until the first service sets it
  };
  mutable std::mutex mu_;
  std::vector<Fd> fds_;
  std::vector<Timer> timers_;
};

/// Control side: the context given to every component and controller; it
/// makes messages and attribute lists, and offers the run loop.
class HostApplication final : public v3::IHostApplication {
 public:
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override;
  std::uint32_t addRef() override { return 1; }
  std::uint32_t release() override { return 1; }
  v3::tresult getName(v3::String128 name) override;
  v3::tresult createInstance(const std::uint8_t* cid, const std::uint8_t* iid, void** obj) override;
  RunLoop& run_loop() noexcept { return loop_; }
  /// The process-wide context, made on first use and never freed.
  static HostApplication& global();

 private:
  RunLoop loop_;
};

/// Realtime: a read-only queue of points that live in the caller's array (32 bytes).
class Queue final : public HostOwned<v3::IParamValueQueue> {
 public:
  v3::ParamID getParameterId() override { return id; }
  std::int32_t getPointCount() override { return count; }
  v3::tresult getPoint(std::int32_t index, std::int32_t* sampleOffset, v3::ParamValue* value) override;
  v3::tresult addPoint(std::int32_t, v3::ParamValue, std::int32_t*) override { return v3::kResultFalse; }

  std::uint32_t id = 0;
  std::int32_t count = 0;
  const ParamPoint* points = nullptr;
  std::uint64_t spare = 0;
};

/// Realtime: the input parameter list over queues in the realtime region.
class Changes final : public HostOwned<v3::IParameterChanges> {
 public:
  std::int32_t getParameterCount() override { return count; }
  v3::IParamValueQueue* getParameterData(std::int32_t index) override;
  v3::IParamValueQueue* addParameterData(const v3::ParamID*, std::int32_t*) override { return nullptr; }

  Queue* queues = nullptr;
  std::int32_t capacity = 0;
  std::int32_t count = 0;
};

/// Realtime: a queue the plug-in writes, 16 points at most; past that the
/// last point is overwritten so that the latest value survives (272 bytes).
class OutQueue final : public HostOwned<v3::IParamValueQueue> {
 public:
  static constexpr std::int32_t kPoints = 16;
  v3::ParamID getParameterId() override { return id; }
  std::int32_t getPointCount() override { return count; }
  v3::tresult getPoint(std::int32_t index, std::int32_t* sampleOffset, v3::ParamValue* value) override;
  v3::tresult addPoint(std::int32_t sampleOffset, v3::ParamValue value, std::int32_t* index) override;

  struct Point {
    std::int32_t offset;
    double value;
  };
  std::uint32_t id = 0;
  std::int32_t count = 0;
  Point points[kPoints]{};
};

/// Realtime: the output parameter list the plug-in fills.
class OutChanges final : public HostOwned<v3::IParameterChanges> {
 public:
  std::int32_t getParameterCount() override { return count; }
  v3::IParamValueQueue* getParameterData(std::int32_t index) override;
  v3::IParamValueQueue* addParameterData(const v3::ParamID* id, std::int32_t* index) override;

  OutQueue* queues = nullptr;
  std::int32_t capacity = 0;
  std::int32_t count = 0;
};

/// Realtime: a fixed array of events.
class FixedEvents final : public HostOwned<v3::IEventList> {
 public:
  std::int32_t getEventCount() override { return count; }
  v3::tresult getEvent(std::int32_t index, v3::Event* e) override;
  v3::tresult addEvent(v3::Event* e) override;

  v3::Event* slots = nullptr;
  std::int32_t capacity = 0;
  std::int32_t count = 0;
};

/// Any thread: the controller's edits go into a ring of 1024 the block's
/// thread drains; restart requests are flags the control side takes.
class ComponentHandler final : public HostOwned<v3::IComponentHandler> {
 public:
  static constexpr std::uint32_t kRing = 1024;
  v3::tresult beginEdit(v3::ParamID) override { return v3::kResultOk; }
  v3::tresult performEdit(v3::ParamID id, v3::ParamValue valueNormalized) override;
  v3::tresult endEdit(v3::ParamID) override { return v3::kResultOk; }
  v3::tresult restartComponent(std::int32_t flags) override;

  /// Control side: takes and clears the restart flags.
  std::uint32_t take_restart() noexcept { return restart.exchange(0, std::memory_order_acq_rel); }
  /// Realtime: one edit, or false when the ring is empty.
  bool take_edit(std::uint32_t* id, double* value) noexcept;

  struct Edit {
    std::uint32_t id;
    double value;
  };
  std::atomic<std::uint32_t> restart{0};
  v3::IEditController* controller = nullptr;
  Edit ring[kRing]{};
  std::atomic<std::uint32_t> head{0};
  std::atomic<std::uint32_t> tail{0};
  std::mutex mu;
  std::atomic<std::uint64_t> edits{0};
  std::atomic<std::uint64_t> dropped{0};
};

/// The window's callbacks for a size the plug-in asks for, and for the current size.
using SetSizeFn = int (*)(void* ctx, double width, double height);
using GetSizeFn = int (*)(void* ctx, double* width, double* height);

/// UI thread: the frame of the one editor view of an instance; it also
/// offers the host's run loop.
class PlugFrame final : public v3::IPlugFrame {
 public:
  v3::tresult queryInterface(const std::uint8_t* iid, void** obj) override;
  std::uint32_t addRef() override { return 1; }
  std::uint32_t release() override { return 1; }
  v3::tresult resizeView(v3::IPlugView* view, v3::ViewRect* newSize) override;
  void clear() noexcept;

  v3::IPlugView* view = nullptr;
  SetSizeFn set_size = nullptr;
  GetSizeFn get_size = nullptr;
  void* ctx = nullptr;
  bool resizing = false;
};

/// Control side: at most 128 UTF-16 units (stopping at a 0 unit) as
/// NUL-terminated UTF-8 in `out` (cap bytes); unpaired surrogates become
/// U+FFFD; a character that would not fit with the NUL ends the text.
void copy_str16(const v3::char16* in, char* out, std::size_t cap) noexcept;
/// UTF-8 as NUL-terminated UTF-16 into a String128 (cut to 127 units).
void to_str16(std::string_view in, v3::String128 out) noexcept;

}  // namespace qor_vst3_shim
