#pragma once
// A stand-in for libZorvaEmbeddedUI: a small shared library that exports the
// twelve session functions, records every call, and lets a test choose what
// the session answers. Recording never allocates while the log has room, so
// allocation checks around processBlock stay meaningful.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "embedded/EmbeddedBridge.h"

namespace zorva::standin {

enum class CallKind {
    create,
    destroy,
    makeView,
    pushAudio,
    resetLoudness,
    resetRestart,
    setNonRealtime,
    copyState,
    setState,
    getScale,
    setResizeHandler,
    freeBlock,
};

struct Call {
    CallKind kind;
    ZorvaSession* session = nullptr;
    // pushAudio
    int32_t frames = 0;
    int32_t channels = 0;
    double sampleRate = 0.0;
    const float* samples = nullptr;  // the caller's pointer, only for identity checks
    size_t sampleOffset = 0;         // where the copy of the samples starts in samples()
    // setNonRealtime
    int32_t nonRealtime = 0;
    // setState, freeBlock
    const void* pointer = nullptr;
    int32_t length = 0;
    // setResizeHandler
    void* context = nullptr;
    ZorvaResizeCallback callback = nullptr;
};

// Forgets every call and restores the default answers: a session handle,
// scale 1.0, a null view and the state block "{}".
void reset();

std::vector<Call> calls();
std::vector<CallKind> kinds();
size_t count(CallKind kind);
// The samples pushed by one pushAudio call, copied while it ran.
std::vector<float> pushedSamples(const Call& call);
// The bytes handed to the last setState call.
std::vector<uint8_t> lastSetState();
bool overflowed();

// Answers.
void setCreateReturnsNull(bool returnsNull);
void setScale(double scale);
void setView(void* view);
// The next copyState answers with these bytes; copyStateFails answers null,
// copyStateReturnsEmpty a non-null block of length 0.
void setStateBlock(const std::string& bytes);
void setCopyStateFails(bool fails);
void setCopyStateReturnsEmpty(bool returnsEmpty);

// The resize handler the session holds now (null when cleared).
ZorvaResizeCallback resizeCallback();
void* resizeContext();

}  // namespace zorva::standin
