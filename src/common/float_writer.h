// Background frame writer: one producer hands frames of floats over through
// two page-locked slots used strictly in turn; one writer thread appends them
// to a file, flushing after each frame, so the producer can return to the GPUs
// as soon as its frame is copied.
//
// Calling order: init_float_writer; if it returned 0, pthread_create with
// float_writer_thread and the context; fill_float_buffer per frame (nothing
// after a frame marked last); request_float_writer_stop; pthread_join;
// cleanup_float_writer. The context must outlive the thread.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>

struct FloatBuffer {
    float* data;        // page-locked, `capacity` floats
    uint64_t count;     // floats of the frame held; 0 when free
    uint64_t capacity;  // slot size in bytes / 4
    int ready;          // 1 while holding a frame not yet written
    int is_last;        // producer's last-frame flag, any nonzero value ends the writer
};

// `mutex` guards every other field, both slots' contents and `file`.
struct FloatWriterContext {
    FloatBuffer buffers[2];
    int write_index;  // next slot the writer takes; changed by the writer only
    int fill_index;   // next slot the producer fills; changed by the producer only
    pthread_mutex_t mutex;
    pthread_cond_t cond_data_ready;   // writer waits: frame or stop request
    pthread_cond_t cond_buffer_free;  // producer waits: slot freed
    FILE* file;
    int stop_requested;
    int write_failed;  // set once a frame's fwrite came up short or its fflush failed
};

// Allocates both slots of slot_bytes each and creates (or truncates) `path`.
// 0 on success; -1 with nothing left to release otherwise (errno from the
// failed fopen is preserved for the caller's perror).
int init_float_writer(FloatWriterContext* ctx, const char* path, uint64_t slot_bytes);

// Copies n floats of `source` into the next slot, waiting while it is still
// occupied; frames longer than the capacity are truncated with a warning.
// `source` may be reused as soon as this returns. Always returns 0.
int fill_float_buffer(FloatWriterContext* ctx, const float* source, uint64_t n, int last);

// Thread body (arg: the context). Ends after a frame marked last, or when its
// next slot is free and a stop was requested. Returns null.
void* float_writer_thread(void* arg);

// Asks the writer to end once every pending frame is written; the caller
// then joins the thread itself.
void request_float_writer_stop(FloatWriterContext* ctx);

// Closes the file and releases the slots and synchronisation objects; only
// after the writer thread has been joined.
void cleanup_float_writer(FloatWriterContext* ctx);
