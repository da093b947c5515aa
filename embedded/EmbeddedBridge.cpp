// The twelve exported functions: each forwards to the session behind the
// handle. None validates the handle; none throws or reports errors.

#include "embedded/EmbeddedBridge.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "embedded/EmbeddedSession.h"

using zorva::EmbeddedSession;

extern "C" {

ZorvaSession* zorva_session_create(void) {
    // Null only when the session cannot be built at all (no memory, no
    // thread for its queues): nothing may unwind into the host.
    try {
        return new ZorvaSession{EmbeddedSession::create()};
    } catch (...) {
        return nullptr;
    }
}

void zorva_session_destroy(ZorvaSession* session) {
    // Drops the plug-in's reference; work queued for the main loop may keep
    // the session a little longer.
    delete session;
}

void* zorva_session_make_view(ZorvaSession* session) {
    // No view (the editor shows its empty component) rather than an
    // exception in the host.
    try {
        return session->session->makeView();
    } catch (...) {
        return nullptr;
    }
}

void zorva_session_push_audio(ZorvaSession* session, const float* samples, int32_t frames, int32_t channels,
                              double sampleRate) {
    try {
        session->session->pushAudio(samples, std::int64_t(frames), std::int64_t(channels), sampleRate);
    } catch (...) {
        // Out of memory while growing a buffer: the block is lost, the
        // session goes on.
    }
}

void zorva_session_reset_loudness(ZorvaSession* session) {
    try {
        session->session->resetLoudness();
    } catch (...) {
    }
}

void zorva_session_reset_restart(ZorvaSession* session) {
    try {
        session->session->resetRestart();
    } catch (...) {
    }
}

void zorva_session_set_non_realtime(ZorvaSession* session, int32_t nonRealtime) {
    session->session->setNonRealtime(nonRealtime != 0);
}

uint8_t* zorva_session_copy_state(ZorvaSession* session, int32_t* outLength) {
    *outLength = 0;
    std::optional<std::string> block;
    try {
        block = session->session->copyState();
    } catch (...) {
        return nullptr;
    }
    if (!block || block->empty() || block->size() > std::size_t(std::numeric_limits<int32_t>::max()))
        return nullptr;
    // The system allocator, so that zorva_free (std::free) returns it.
    auto* bytes = static_cast<uint8_t*>(std::malloc(block->size()));
    if (!bytes) return nullptr;
    std::memcpy(bytes, block->data(), block->size());
    *outLength = int32_t(block->size());
    return bytes;
}

void zorva_session_set_state(ZorvaSession* session, const uint8_t* bytes, int32_t length) {
    if (!bytes || length < 1) return;
    try {
        session->session->setState(std::string_view(reinterpret_cast<const char*>(bytes), std::size_t(length)));
    } catch (...) {
        // Ignored whole, like a block that does not decode.
    }
}

double zorva_session_get_scale(ZorvaSession* session) { return session->session->scale(); }

void zorva_session_set_resize_handler(ZorvaSession* session, void* context, ZorvaResizeCallback callback) {
    try {
        session->session->setResizeHandler(context, callback);
    } catch (...) {
    }
}

void zorva_free(void* block) { std::free(block); }

}  // extern "C"
