#include "BridgeStandIn.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zorva::standin {

namespace {

constexpr size_t maxCalls = 1 << 16;
constexpr size_t maxSamples = 1 << 22;

struct State {
    std::mutex mutex;  // held only to copy or append a record
    std::vector<Call> calls;
    std::vector<float> samples;
    std::vector<uint8_t> lastSetState;
    bool overflowed = false;

    bool createReturnsNull = false;
    double scale = 1.0;
    void* view = nullptr;
    std::string stateBlock = "{}";
    bool copyStateFails = false;
    bool copyStateReturnsEmpty = false;
    void* resizeContext = nullptr;
    ZorvaResizeCallback resizeCallback = nullptr;

    State() { clear(); }

    void clear() {
        calls.clear();
        samples.clear();
        calls.reserve(maxCalls);
        samples.reserve(maxSamples);
        lastSetState.clear();
        overflowed = false;
        createReturnsNull = false;
        scale = 1.0;
        view = nullptr;
        stateBlock = "{}";
        copyStateFails = false;
        copyStateReturnsEmpty = false;
        resizeContext = nullptr;
        resizeCallback = nullptr;
    }

    void record(const Call& call) {
        if (calls.size() == calls.capacity()) {
            overflowed = true;
            return;
        }
        calls.push_back(call);
    }
};

State& state() {
    static State instance;
    return instance;
}

// Any distinct non-null address will do as a handle.
char sessionToken;

}  // namespace

void reset() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.clear();
}

std::vector<Call> calls() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

std::vector<CallKind> kinds() {
    std::vector<CallKind> result;
    for (const auto& call : calls())
        result.push_back(call.kind);
    return result;
}

size_t count(CallKind kind) {
    size_t n = 0;
    for (const auto& call : calls())
        n += call.kind == kind ? 1 : 0;
    return n;
}

std::vector<float> pushedSamples(const Call& call) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const size_t n = static_cast<size_t>(call.frames) * static_cast<size_t>(call.channels);
    if (call.kind != CallKind::pushAudio || call.sampleOffset + n > s.samples.size())
        return {};
    return {s.samples.begin() + static_cast<std::ptrdiff_t>(call.sampleOffset),
            s.samples.begin() + static_cast<std::ptrdiff_t>(call.sampleOffset + n)};
}

std::vector<uint8_t> lastSetState() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.lastSetState;
}

bool overflowed() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.overflowed;
}

void setCreateReturnsNull(bool returnsNull) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.createReturnsNull = returnsNull;
}

void setScale(double scale) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.scale = scale;
}

void setView(void* view) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.view = view;
}

void setStateBlock(const std::string& bytes) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.stateBlock = bytes;
}

void setCopyStateFails(bool fails) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.copyStateFails = fails;
}

void setCopyStateReturnsEmpty(bool returnsEmpty) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.copyStateReturnsEmpty = returnsEmpty;
}

ZorvaResizeCallback resizeCallback() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.resizeCallback;
}

void* resizeContext() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.resizeContext;
}

}  // namespace zorva::standin

using zorva::standin::Call;
using zorva::standin::CallKind;
using zorva::standin::state;

extern "C" {

__attribute__((visibility("default"))) ZorvaSession* zorva_session_create(void) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto* session = s.createReturnsNull ? nullptr : reinterpret_cast<ZorvaSession*>(&zorva::standin::sessionToken);
    s.record({.kind = CallKind::create, .session = session});
    return session;
}

__attribute__((visibility("default"))) void zorva_session_destroy(ZorvaSession* session) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record({.kind = CallKind::destroy, .session = session});
}

__attribute__((visibility("default"))) void* zorva_session_make_view(ZorvaSession* session) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record({.kind = CallKind::makeView, .session = session});
    return s.view;
}

__attribute__((visibility("default"))) void zorva_session_push_audio(ZorvaSession* session, const float* samples,
                                                                     int32_t frames, int32_t channels,
                                                                     double sampleRate) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    Call call{.kind = CallKind::pushAudio,
              .session = session,
              .frames = frames,
              .channels = channels,
              .sampleRate = sampleRate,
              .samples = samples,
              .sampleOffset = s.samples.size()};
    const size_t n = frames > 0 && channels > 0 ? static_cast<size_t>(frames) * static_cast<size_t>(channels) : 0;
    if (s.samples.size() + n > s.samples.capacity())
        s.overflowed = true;
    else
        s.samples.insert(s.samples.end(), samples, samples + n);
    s.record(call);
}

__attribute__((visibility("default"))) void zorva_session_reset_loudness(ZorvaSession* session) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record({.kind = CallKind::resetLoudness, .session = session});
}

__attribute__((visibility("default"))) void zorva_session_reset_restart(ZorvaSession* session) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record({.kind = CallKind::resetRestart, .session = session});
}

__attribute__((visibility("default"))) void zorva_session_set_non_realtime(ZorvaSession* session,
                                                                         int32_t nonRealtime) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record({.kind = CallKind::setNonRealtime, .session = session, .nonRealtime = nonRealtime});
}

__attribute__((visibility("default"))) uint8_t* zorva_session_copy_state(ZorvaSession* session,
                                                                         int32_t* outLength) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    uint8_t* block = nullptr;
    *outLength = 0;
    if (s.copyStateReturnsEmpty) {
        block = static_cast<uint8_t*>(std::malloc(1));
    } else if (!s.copyStateFails) {
        block = static_cast<uint8_t*>(std::malloc(s.stateBlock.size()));
        std::memcpy(block, s.stateBlock.data(), s.stateBlock.size());
        *outLength = static_cast<int32_t>(s.stateBlock.size());
    }
    s.record({.kind = CallKind::copyState, .session = session, .pointer = block, .length = *outLength});
    return block;
}

__attribute__((visibility("default"))) void zorva_session_set_state(ZorvaSession* session, const uint8_t* bytes,
                                                                    int32_t length) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (bytes != nullptr && length > 0)
        s.lastSetState.assign(bytes, bytes + length);
    s.record({.kind = CallKind::setState, .session = session, .pointer = bytes, .length = length});
}

__attribute__((visibility("default"))) double zorva_session_get_scale(ZorvaSession* session) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record({.kind = CallKind::getScale, .session = session});
    return s.scale;
}

__attribute__((visibility("default"))) void zorva_session_set_resize_handler(ZorvaSession* session, void* context,
                                                                             ZorvaResizeCallback callback) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.resizeContext = callback != nullptr ? context : nullptr;
    s.resizeCallback = callback;
    s.record({.kind = CallKind::setResizeHandler, .session = session, .context = context, .callback = callback});
}

__attribute__((visibility("default"))) void zorva_free(void* block) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record({.kind = CallKind::freeBlock, .pointer = block});
    std::free(block);
}

}  // extern "C"
