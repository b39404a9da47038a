#include "float_writer.h"

#include <cerrno>
#include <cstring>

#include "gpu_runtime.h"

namespace {

constexpr size_t kFloatBytes = 4;

// A zero-byte slot is legitimate (runs without receivers), and a runtime that
// may report failure while leaving a stale pointer behind must not be trusted
// either way; data stays null unless the slot really exists.
bool allocate_slot(FloatBuffer* slot, uint64_t slot_bytes) {
    void* data = nullptr;
    const cudaError_t result = cudaMallocHost(&data, static_cast<size_t>(slot_bytes));
    if (result != cudaSuccess || (data == nullptr && slot_bytes > 0)) {
        slot->data = nullptr;
        return false;
    }
    slot->data = static_cast<float*>(data);
    slot->count = 0;
    slot->capacity = slot_bytes / kFloatBytes;
    slot->ready = 0;
    slot->is_last = 0;
    return true;
}

void release_slot(FloatBuffer* slot) {
    if (slot->data != nullptr) cudaFreeHost(slot->data);
    slot->data = nullptr;
}

}  // namespace

int init_float_writer(FloatWriterContext* ctx, const char* path, uint64_t slot_bytes) {
    ctx->file = nullptr;
    ctx->write_failed = 0;
    if (!allocate_slot(&ctx->buffers[0], slot_bytes)) return -1;
    if (!allocate_slot(&ctx->buffers[1], slot_bytes)) {
        release_slot(&ctx->buffers[0]);
        return -1;
    }
    ctx->write_index = 0;
    ctx->fill_index = 0;
    ctx->stop_requested = 0;

    pthread_mutex_init(&ctx->mutex, nullptr);
    pthread_cond_init(&ctx->cond_data_ready, nullptr);
    pthread_cond_init(&ctx->cond_buffer_free, nullptr);

    ctx->file = fopen(path, "wb");
    if (ctx->file == nullptr) {
        // The owner reports this with perror: keep fopen's reason intact
        // through the teardown calls.
        const int open_errno = errno;
        release_slot(&ctx->buffers[0]);
        release_slot(&ctx->buffers[1]);
        pthread_mutex_destroy(&ctx->mutex);
        pthread_cond_destroy(&ctx->cond_data_ready);
        pthread_cond_destroy(&ctx->cond_buffer_free);
        errno = open_errno;
        return -1;
    }
    return 0;
}

int fill_float_buffer(FloatWriterContext* ctx, const float* source, uint64_t n, int last) {
    // Held for the copy too: a frame is never copied in while the writer is
    // in the middle of fwrite/fflush, even into the other slot.
    pthread_mutex_lock(&ctx->mutex);
    FloatBuffer* slot = &ctx->buffers[ctx->fill_index];
    while (slot->ready) pthread_cond_wait(&ctx->cond_buffer_free, &ctx->mutex);

    if (n > slot->capacity) {
        printf("Warning: Float array size (%zu) exceeds buffer capacity (%zu), truncating\n",
               static_cast<size_t>(n), static_cast<size_t>(slot->capacity));
        n = slot->capacity;
    }
    if (n > 0) memcpy(slot->data, source, static_cast<size_t>(n) * kFloatBytes);
    slot->count = n;
    slot->ready = 1;
    slot->is_last = last;
    ctx->fill_index = (ctx->fill_index + 1) % 2;

    pthread_cond_signal(&ctx->cond_data_ready);
    pthread_mutex_unlock(&ctx->mutex);
    return 0;
}

void* float_writer_thread(void* arg) {
    FloatWriterContext* ctx = static_cast<FloatWriterContext*>(arg);
    for (;;) {
        pthread_mutex_lock(&ctx->mutex);
        FloatBuffer* slot = &ctx->buffers[ctx->write_index];
        while (!slot->ready) {
            // Only consulted once nothing is pending, so every frame submitted
            // before the stop request still reaches the file.
            if (ctx->stop_requested) {
                pthread_mutex_unlock(&ctx->mutex);
                return nullptr;
            }
            pthread_cond_wait(&ctx->cond_data_ready, &ctx->mutex);
            slot = &ctx->buffers[ctx->write_index];
        }

        if (slot->count != 0) {
            const size_t count = static_cast<size_t>(slot->count);
            const size_t written = fwrite(slot->data, kFloatBytes, count, ctx->file);
            if (written < count) {
                fprintf(stderr, "Warning: Only wrote %zu of %zu floats\n", written, count);
                ctx->write_failed = 1;
            }
            // A short write into the stdio buffer can still fail here (full
            // disk); the owner learns of it through write_failed.
            if (fflush(ctx->file) != 0) ctx->write_failed = 1;
        }

        const int was_last = slot->is_last;
        slot->count = 0;
        slot->ready = 0;
        slot->is_last = 0;
        ctx->write_index = (ctx->write_index + 1) % 2;

        pthread_cond_signal(&ctx->cond_buffer_free);
        pthread_mutex_unlock(&ctx->mutex);

        if (was_last) return nullptr;
    }
}

void request_float_writer_stop(FloatWriterContext* ctx) {
    pthread_mutex_lock(&ctx->mutex);
    ctx->stop_requested = 1;
    pthread_cond_signal(&ctx->cond_data_ready);
    pthread_mutex_unlock(&ctx->mutex);
}

void cleanup_float_writer(FloatWriterContext* ctx) {
    if (ctx->file != nullptr) fclose(ctx->file);
    ctx->file = nullptr;
    release_slot(&ctx->buffers[0]);
    release_slot(&ctx->buffers[1]);
    pthread_mutex_destroy(&ctx->mutex);
    pthread_cond_destroy(&ctx->cond_data_ready);
    pthread_cond_destroy(&ctx->cond_buffer_free);
}
