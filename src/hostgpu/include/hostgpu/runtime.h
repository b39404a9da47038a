// hostgpu: a small CPU stand-in for the part of the CUDA runtime API that the
// solvers use. Sources include it through gpu_runtime.h, never directly, so the
// very same kernel and driver files compile with nvcc against the real runtime.
//
// Semantics the solvers rely on and that this stand-in models faithfully:
//   * several devices (HOSTGPU_DEVICE_COUNT, default 1), a current device per
//     host thread, peer access per ordered pair (HOSTGPU_NO_PEER="0>1,2>0");
//   * streams that really run asynchronously: every stream owns a worker
//     thread that executes its queue in order; host calls return before the
//     work is done; different streams run concurrently;
//   * kernel launches spread over a shared thread pool, with the launch
//     configuration checked as the platform checks it;
//   * every copy and memset checked against the allocation its pointers lie
//     in, on the device the call names;
//   * fault injection: HOSTGPU_FAIL="cudaMalloc:2,cudaMemcpyAsync:5" makes the
//     n-th call of the named function fail.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------------------
// Function-space qualifiers: on the CPU every function is a host function.
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __restrict__ __restrict

// ---------------------------------------------------------------------------
// Error codes (values as documented for the CUDA runtime).
enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorPeerAccessUnsupported = 217,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorPeerAccessAlreadyEnabled = 704,
    cudaErrorPeerAccessNotEnabled = 705,
    cudaErrorLaunchFailure = 719,
    cudaErrorUnknown = 999,
};

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

constexpr unsigned int cudaStreamDefault = 0x00u;
constexpr unsigned int cudaStreamNonBlocking = 0x01u;

struct hostgpu_stream;                 // defined in the stand-in's sources
typedef hostgpu_stream* cudaStream_t;  // 0 is the (per-thread) default stream

typedef void (*cudaHostFn_t)(void* user_data);

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};

// ---------------------------------------------------------------------------
// Runtime API.
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceGetStreamPriorityRange(int* least_priority, int* greatest_priority);
cudaError_t cudaDeviceCanAccessPeer(int* can_access, int device, int peer_device);
cudaError_t cudaDeviceEnablePeerAccess(int peer_device, unsigned int flags);

cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned int flags, int priority);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* user_data);

cudaError_t cudaMalloc(void** dev_ptr, size_t size);
cudaError_t cudaMallocAsync(void** dev_ptr, size_t size, cudaStream_t stream);
cudaError_t cudaMallocHost(void** ptr, size_t size);
cudaError_t cudaFree(void* dev_ptr);
cudaError_t cudaFreeHost(void* ptr);

cudaError_t cudaMemsetAsync(void* dev_ptr, int value, size_t count, cudaStream_t stream);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream);
cudaError_t cudaMemcpyPeerAsync(void* dst, int dst_device, const void* src, int src_device, size_t count,
                                cudaStream_t stream);

cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);

// Typed conveniences, as the runtime's C++ API offers them.
template <class T>
inline cudaError_t cudaMalloc(T** dev_ptr, size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(dev_ptr), size);
}
template <class T>
inline cudaError_t cudaMallocAsync(T** dev_ptr, size_t size, cudaStream_t stream) {
    return cudaMallocAsync(reinterpret_cast<void**>(dev_ptr), size, stream);
}
template <class T>
inline cudaError_t cudaMallocHost(T** ptr, size_t size) {
    return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}

// ---------------------------------------------------------------------------
// Thread coordinates of a kernel running through the generic launch path.
// Kernels registered with HOSTGPU_INDEX_KERNEL never read them: their
// per-thread body is called with the global indices directly.
extern thread_local uint3 threadIdx;
extern thread_local uint3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

namespace hostgpu {

// A kernel whose per-thread work is a function of its global thread indices
// only (no shared memory, no block-level cooperation). RANK is 1, 2 or 3: the
// number of leading int index parameters of BODY. Launches of such a kernel
// run BODY over the launch's whole index box, the last index innermost.
template <auto Kernel>
struct index_kernel {
    static constexpr bool registered = false;
};

namespace detail {

// Validates the configuration and the stream; returns cudaSuccess or the
// launch error (which is also recorded as the calling thread's last error).
cudaError_t check_launch(dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream);

// Queues run(state) on `stream`; the queue calls destroy(state) once the work
// has run (or when the stream is torn down), so ownership of `state` passes
// to the queue.
void enqueue_launch(cudaStream_t stream, void* state, void (*run)(void* state), void (*destroy)(void* state));

// Runs fn over every row in [0, rows), split into ranges over the shared
// pool, the calling thread included; returns when every row is done.
void parallel_rows(long long rows, void* ctx, void (*fn)(void* ctx, long long row_begin, long long row_end));

void set_thread_coordinates(dim3 grid, dim3 block, uint3 block_idx, uint3 thread_idx);

template <auto Kernel, class Tuple, size_t... I>
inline void call_kernel(Tuple& args, std::index_sequence<I...>) {
    Kernel(std::get<I>(args)...);
}

template <auto Body, int Rank, class Tuple, size_t... I>
inline void call_body(int i, int j, int k, Tuple& args, std::index_sequence<I...>) {
    if constexpr (Rank == 1)
        Body(i, std::get<I>(args)...);
    else if constexpr (Rank == 2)
        Body(i, j, std::get<I>(args)...);
    else
        Body(i, j, k, std::get<I>(args)...);
}

template <class F>
struct kernel_params;
template <class... P>
struct kernel_params<void (*)(P...)> {
    using tuple = std::tuple<std::decay_t<P>...>;
};

// Rank-1 index kernels run their index in chunks of this many threads.
constexpr long long kRank1Chunk = 4096;

template <auto Kernel>
struct Launch {
    using Tuple = typename kernel_params<decltype(Kernel)>::tuple;
    Tuple args;
    dim3 grid, block;

    // Global index box of the launch: grid * block along each axis.
    long long box(int axis) const {
        return axis == 0 ? static_cast<long long>(grid.x) * block.x
               : axis == 1 ? static_cast<long long>(grid.y) * block.y
                           : static_cast<long long>(grid.z) * block.z;
    }

    // Index kernels: rows partition the outer indices and each row runs the
    // innermost (fastest, contiguous) index in a plain loop. Rank 3: rows are
    // (i, j), k inner. Rank 2: rows are (k, i), j inner. Rank 1: rows are
    // (k, j, chunk of i), i inner. The generic path: one row per block.
    long long row_count() const {
        if constexpr (index_kernel<Kernel>::registered) {
            constexpr int rank = index_kernel<Kernel>::rank;
            if constexpr (rank == 3) return box(0) * box(1);
            else if constexpr (rank == 2) return box(2) * box(0);
            else return box(2) * box(1) * ((box(0) + kRank1Chunk - 1) / kRank1Chunk);
        } else {
            return static_cast<long long>(grid.x) * grid.y * grid.z;
        }
    }

    static void rows(void* p, long long begin, long long end) {
        Launch& self = *static_cast<Launch*>(p);
        constexpr auto seq = std::make_index_sequence<std::tuple_size<Tuple>::value>{};
        if constexpr (index_kernel<Kernel>::registered) {
            constexpr auto body = index_kernel<Kernel>::body;
            constexpr int rank = index_kernel<Kernel>::rank;
            if constexpr (rank == 3) {
                const long long ny = self.box(1);
                const int nz = static_cast<int>(self.box(2));
                for (long long r = begin; r < end; ++r) {
                    const int i = static_cast<int>(r / ny), j = static_cast<int>(r % ny);
                    for (int k = 0; k < nz; ++k) call_body<body, 3>(i, j, k, self.args, seq);
                }
            } else if constexpr (rank == 2) {
                const long long nx = self.box(0);
                const int ny = static_cast<int>(self.box(1));
                for (long long r = begin; r < end; ++r) {
                    const int i = static_cast<int>(r % nx);
                    for (int j = 0; j < ny; ++j) call_body<body, 2>(i, j, 0, self.args, seq);
                }
            } else {
                const long long nx = self.box(0);
                const long long chunks = (nx + kRank1Chunk - 1) / kRank1Chunk;
                for (long long r = begin; r < end; ++r) {
                    const long long i0 = (r % chunks) * kRank1Chunk;
                    const long long i1 = i0 + kRank1Chunk < nx ? i0 + kRank1Chunk : nx;
                    for (long long i = i0; i < i1; ++i) call_body<body, 1>(static_cast<int>(i), 0, 0, self.args, seq);
                }
            }
        } else {
            const long long gx = self.grid.x, gy = self.grid.y;
            for (long long b = begin; b < end; ++b) {
                const uint3 bi{static_cast<unsigned>(b % gx), static_cast<unsigned>((b / gx) % gy),
                               static_cast<unsigned>(b / (gx * gy))};
                for (unsigned tz = 0; tz < self.block.z; ++tz)
                    for (unsigned ty = 0; ty < self.block.y; ++ty)
                        for (unsigned tx = 0; tx < self.block.x; ++tx) {
                            set_thread_coordinates(self.grid, self.block, bi, uint3{tx, ty, tz});
                            call_kernel<Kernel>(self.args, seq);
                        }
            }
        }
    }

    static void run(void* p) {
        Launch* self = static_cast<Launch*>(p);
        parallel_rows(self->row_count(), self, &Launch::rows);
    }

    static void destroy(void* p) { delete static_cast<Launch*>(p); }
};

}  // namespace detail

// Launches KERNEL with the given configuration on STREAM. The arguments are
// copied when the launch is queued, as the platform copies kernel parameters.
// A refused launch runs nothing and leaves its error for cudaGetLastError.
template <auto Kernel, class... Args>
inline void launch(dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream, Args&&... args) {
    if (detail::check_launch(grid, block, shared_bytes, stream) != cudaSuccess) return;
    using L = detail::Launch<Kernel>;
    auto* state = new L{typename L::Tuple(std::forward<Args>(args)...), grid, block};
    detail::enqueue_launch(stream, state, &L::run, &L::destroy);
}

}  // namespace hostgpu

// Registers the per-thread body of KERNEL: BODY takes RANK leading int indices
// (i, j, k as blockIdx * blockDim + threadIdx) followed by KERNEL's parameters.
#define HOSTGPU_INDEX_KERNEL(KERNEL, BODY, RANK)                  \
    template <>                                                   \
    struct hostgpu::index_kernel<&KERNEL> {                       \
        static constexpr bool registered = true;                  \
        static constexpr auto body = &BODY;                       \
        static constexpr int rank = RANK;                         \
    }
