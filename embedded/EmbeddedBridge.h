/* The session interface between the plug-in shell and libZorvaEmbeddedUI:
 * twelve functions with plain C names, usable from C and C++. The plug-in
 * includes only this header and links the library by its SONAME. */
#ifndef ZORVA_EMBEDDED_BRIDGE_H
#define ZORVA_EMBEDDED_BRIDGE_H

#include <stdint.h>

#if defined(ZORVA_BUILDING_LIBRARY)
#define ZORVA_C_API __attribute__((visibility("default")))
#else
#define ZORVA_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One session per plug-in instance; the handle is opaque. */
typedef struct ZorvaSession ZorvaSession;

/* Called on the library's main loop with the UI scale the user chose, always
 * within 0.75 … 2.0. */
typedef void (*ZorvaResizeCallback)(void* context, double scale);

/* Construction and destruction happen on the host's message thread. */
ZORVA_C_API ZorvaSession* zorva_session_create(void);
ZORVA_C_API void zorva_session_destroy(ZorvaSession* session);

/* An X11 window id cast to a pointer, borrowed: the session keeps the view
 * until the next call or its end. Null when no view can be made. */
ZORVA_C_API void* zorva_session_make_view(ZorvaSession* session);

/* Audio thread. samples holds frames × channels interleaved floats; only the
 * first two channels are used. Ignored unless frames ≥ 1, channels ≥ 1 and
 * sampleRate > 0. */
ZORVA_C_API void zorva_session_push_audio(ZorvaSession* session, const float* samples, int32_t frames,
                                          int32_t channels, double sampleRate);
/* Any thread (the audio thread among them), lock-free: a reset falls
 * between the blocks pushed before and after it. */
ZORVA_C_API void zorva_session_reset_loudness(ZorvaSession* session);
ZORVA_C_API void zorva_session_reset_restart(ZorvaSession* session);
/* Any thread. Non-zero while the host renders offline: then
 * zorva_session_push_audio may wait for the analysis rather than drop a block
 * (as it does in real time when the analysis falls behind), so the readings
 * do not depend on the speed of the render. Zero (real time) at creation. */
ZORVA_C_API void zorva_session_set_non_realtime(ZorvaSession* session, int32_t nonRealtime);

/* Any thread. A new block (free it with zorva_free) and its length, or null
 * and length 0 on failure. */
ZORVA_C_API uint8_t* zorva_session_copy_state(ZorvaSession* session, int32_t* outLength);
/* Any thread. Decoded on the caller, applied on the main loop; ignored whole
 * when it does not decode. */
ZORVA_C_API void zorva_session_set_state(ZorvaSession* session, const uint8_t* bytes, int32_t length);

/* The UI scale within 0.75 … 2.0 (a restored state may hold any scale; it is
 * kept as stored, and zorva_session_copy_state returns it unchanged). */
ZORVA_C_API double zorva_session_get_scale(ZorvaSession* session);
ZORVA_C_API void zorva_session_set_resize_handler(ZorvaSession* session, void* context,
                                                  ZorvaResizeCallback callback);

/* Null is allowed. */
ZORVA_C_API void zorva_free(void* block);

#ifdef __cplusplus
}
#endif

#endif
