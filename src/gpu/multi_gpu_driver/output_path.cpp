/*
 * Carries receiver values from the GPUs to "genout.dat". split_receivers gives each GPU the
 * receivers inside its output domain, with their records in device memory. Each frame,
 * hand_over_frame copies every GPU's gathered values into one page-locked frame and passes it to
 * the writer thread that start_output_writer started. finish_output stops that thread and reports
 * whether every frame reached the file. The ReceiverSet must come from split_receivers before the
 * first hand-over.
 */
#include "output_path.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "check_cuda.h"
#include "receiver_split.h"

bool start_output_writer(const RunConfig& cfg, OutputWriter& out) {
    // The count is widened before the multiply, so the slot size cannot wrap for large receiver
    // counts.
    const uint64_t slot_bytes = static_cast<uint64_t>(static_cast<int64_t>(cfg.ncoordsout) * 4);
    // A failed fopen leaves its reason in errno; a failed page-locked slot
    // allocation sets none, and a stale errno (or "Success") would misreport it.
    errno = 0;
    if (init_float_writer(&out.context, "genout.dat", slot_bytes) != 0) {
        if (errno == 0) errno = ENOMEM;
        perror("Failed to initialize float writer");
        return false;
    }
    const int err = pthread_create(&out.thread, nullptr, float_writer_thread, &out.context);
    if (err != 0) {
        // Without the writer every frame after the second would block for ever.
        fprintf(stderr, "Error: cannot start the output writer thread: %s\n", strerror(err));
        return false;
    }
    return true;
}

void print_loop_start() {
    puts("Starting time stepping loop...");
    printf("Progress :      ");
}

void split_receivers(const RunConfig& cfg, const Decomposition& dec, const HostInputs& in, ReceiverSet& rx) {
    // Value-initialised so every buffer a GPU does not get stays null, and h_genout stays null
    // when there are no receivers, which finish_output checks.
    rx = ReceiverSet{};
    if (cfg.ncoordsout > 0) {
        CHECK_CUDA(cudaMallocHost(&rx.h_genout, static_cast<size_t>(cfg.ncoordsout) * 4));
        // Zeroed once: slots of receivers outside every output domain are never written afterwards
        // and stay 0.
        memset(rx.h_genout, 0, static_cast<size_t>(cfg.ncoordsout) * 4);
    }
    // Each record holds local x, the other coordinates and global x, which is dims + 1 ints; this
    // must match what separate_coordsout_local packs.
    const int record_ints = cfg.dims + 1;
    for (int g = 0; g < dec.num_gpus; ++g) {
        CHECK_CUDA(cudaSetDevice(g));
        int count = 0;
        if (cfg.ncoordsout > 0)
            count = cfg.dims == 3 ? count_coordsout_local(in.outc, cfg.ncoordsout, cfg.nY, cfg.nZ, dec.out_start[g],
                                                          dec.out_end[g])
                                  : count_coordsout_local(in.outc, cfg.ncoordsout, cfg.nY, dec.out_start[g],
                                                          dec.out_end[g]);
        rx.ncoordsout_local[g] = count;
        if (count == 0) continue;  // a GPU without receivers gets no buffers and no gathers

        const size_t record_bytes = static_cast<size_t>(count * record_ints) * 4;
        CHECK_CUDA(cudaMallocHost(&rx.h_coordsout_local[g], record_bytes));
        if (cfg.dims == 3)
            separate_coordsout_local(rx.h_coordsout_local[g], cfg.ncoordsout, in.outc, cfg.nY, cfg.nZ,
                                     dec.out_start[g], dec.out_end[g]);
        else
            separate_coordsout_local(rx.h_coordsout_local[g], cfg.ncoordsout, in.outc, cfg.nY, dec.out_start[g],
                                     dec.out_end[g]);
        CHECK_CUDA(cudaMalloc(&rx.d_genout_local[g], static_cast<size_t>(count) * 4));
        CHECK_CUDA(cudaMalloc(&rx.d_coordsout_local[g], record_bytes));
        CHECK_CUDA(cudaMemcpy(rx.d_coordsout_local[g], rx.h_coordsout_local[g], record_bytes, cudaMemcpyHostToDevice));
        CHECK_CUDA(cudaMalloc(&rx.d_index_map[g], static_cast<size_t>(count) * 4));
    }
}

void hand_over_frame(const RunConfig& cfg, const DeviceSet& dev, ReceiverSet& rx, OutputWriter& out, int it) {
    int position = 0;  // P(g): receivers of the GPUs before g
    for (int g = 0; g < dev.num_gpus; ++g) {
        const int count = rx.ncoordsout_local[g];
        if (count > 0) {
            CHECK_CUDA(cudaSetDevice(g));
            // Frame slots follow GPU order: counts 3, 0, 5 place GPU 0 at [0,3) and GPU 2 at
            // [3,8), and the GPU without receivers takes no slot.
            CHECK_CUDA(cudaMemcpyAsync(rx.h_genout + position, rx.d_genout_local[g], static_cast<size_t>(count) * 4,
                                       cudaMemcpyDeviceToHost, dev.output_stream[g]));
        }
        position += count;
    }
    // Every copy must have landed before h_genout is handed to the writer.
    for (int g = 0; g < dev.num_gpus; ++g) {
        CHECK_CUDA(cudaSetDevice(g));
        CHECK_CUDA(cudaStreamSynchronize(dev.output_stream[g]));
    }
    // The last argument is true only on the final step, when it == nT - 1.
    fill_float_buffer(&out.context, rx.h_genout, static_cast<uint64_t>(cfg.ncoordsout), it == cfg.nT - 1);
    for (int g = 0; g < dev.num_gpus; ++g) {
        CHECK_CUDA(cudaSetDevice(g));
        CHECK_CUDA(cudaStreamSynchronize(dev.body_stream[g]));
        CHECK_CUDA(cudaStreamSynchronize(dev.output_stream[g]));
    }
}

int finish_output(ReceiverSet& rx, OutputWriter& out) {
    if (rx.h_genout) cudaFreeHost(rx.h_genout);
    rx.h_genout = nullptr;
    // The thread is joined before write_failed is read, so the flag covers every frame; the flag
    // is read before cleanup_float_writer runs.
    request_float_writer_stop(&out.context);
    pthread_join(out.thread, nullptr);
    const int failed = out.context.write_failed;
    cleanup_float_writer(&out.context);
    if (failed) {
        fprintf(stderr, "Error: \"genout.dat\" is incomplete: a frame could not be written.\n");
        return 1;
    }
    return 0;
}
