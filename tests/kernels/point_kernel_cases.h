// Behaviour of the per-point kernels (source injection, receiver sampling)
// that both solvers share, as a typed test suite over a "points traits"
// class per solver:
//
//   struct Points {
//     static constexpr int kDim;
//     static Pos<kDim> shape();   // 20 local planes, nY (, nZ)
//     static void inject_source(DeviceArray<float>& p, DeviceArray<int>& icc, DeviceArray<float>& icmat,
//                               int ncoords, int it, int nTic, const Pos<kDim>& shape, int gpu_start, Region,
//                               cudaStream_t);
//     static std::vector<int> record(const Pos<kDim>& global, int out_start);  // one receiver record
//     static void compute_frame(DeviceArray<int>& index_map, DeviceArray<float>& genout, DeviceArray<float>& p,
//                               DeviceArray<int>& records, int count, const Pos<kDim>& shape,
//                               const OutputDomain&, cudaStream_t);
//     static std::vector<ReceiverCase<kDim>> receiver_cases();
//   };
#pragma once

#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "receiver_sampling.cuh"

namespace kernel_test {

// --- Injection ---------------------------------------------------------------

constexpr int kPointGpuStart = 40;  // global plane of local plane 0 in the injection tests

// A point of the injection tests: its local plane, and its index along
// every other axis (negative: counted from the far end).
struct PointSpot {
    int local_x;
    int transverse;
};

const PointSpot kSpots[] = {
    {7, 9},    // 0: the plane before the body region [8, 12)
    {8, 9},    // 1: first plane of the body region
    {11, 10},  // 2: last plane of the body region
    {12, 9},   // 3: the body region's x_end
    {9, 0},    // 4: in the low margins
    {10, -1},  // 5: in the high margins
    {0, 9},    // 6: first (ghost) plane of the compute domain
    {19, 9},   // 7: last (ghost) plane of the compute domain
};
constexpr int kSpotCount = static_cast<int>(sizeof kSpots / sizeof kSpots[0]);

template <int Dim>
Pos<Dim> spot_local(const PointSpot& spot, const Pos<Dim>& shape) {
    Pos<Dim> at{};
    at[0] = spot.local_x;
    for (int a = 1; a < Dim; ++a) at[a] = spot.transverse >= 0 ? spot.transverse : shape[a] + spot.transverse;
    return at;
}

struct PointRegionCase {
    const char* name;
    int local_begin;  // launched region in local planes
    int local_end;
    bool with_points;       // false: the count passed is 0
    std::vector<int> written;  // spots whose cell the launch writes
};

inline std::vector<PointRegionCase> point_region_cases() {
    return {
        {"body region [8, 12)", 8, 12, true, {1, 2, 4, 5}},
        {"left ghost planes [0, 8)", 0, 8, true, {0, 6}},
        {"right planes [12, 20)", 12, 20, true, {3, 7}},
        {"whole compute domain", 0, 20, true, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"x_end == x_begin", 10, 10, true, {}},
        {"x_end < x_begin", 12, 8, true, {}},
        {"count 0", 0, 20, false, {}},
    };
}

// Runs a point kernel for every region case on a random p (both levels):
// exactly the listed spots' current-level cells must hold value(spot), every
// other element what it held. launch(p, points, count, region, stream)
// queues the kernel over the table of kSpots as global (x, y[, z]) rows.
template <int Dim, class Launch, class Value>
void check_point_kernel(const Pos<Dim>& shape, Launch launch, Value value) {
    std::vector<int> table;
    for (const PointSpot& spot : kSpots) {
        Pos<Dim> at = spot_local(spot, shape);
        at[0] += kPointGpuStart;
        table.insert(table.end(), at.begin(), at.end());
    }
    for (const PointRegionCase& pc : point_region_cases()) {
        SCOPED_TRACE(pc.name);
        const std::vector<float> p = random_values(2 * grid_cells(shape), 5, 1.0f, 2.0f);
        DeviceArray<float> device_p(p);
        DeviceArray<int> points(table);
        Stream stream;
        launch(device_p, points, pc.with_points ? kSpotCount : 0,
               Region{kPointGpuStart + pc.local_begin, kPointGpuStart + pc.local_end}, stream.get());
        stream.finish();
        std::vector<float> expected = p;
        for (int i : pc.written) expected[grid_index(spot_local(kSpots[i], shape), shape)] = value(i);
        expect_same_array("p", expected, device_p.download());
    }
}

// --- Receivers -----------------------------------------------------------------

// One GPU's place in the decomposition, as the receiver kernels see it.
struct OutputDomain {
    const char* name;
    int gpu_start;
    int out_start;
    int out_end;
    int local_nx;  // gpu_domain_local_nx
    int offset() const { return out_start - gpu_start; }
};

// Output domains four planes wide: the first GPU (offset 0), a middle one
// and the last one (offset 8), the last one's output ending on its final
// local plane.
const OutputDomain kOutputDomains[] = {
    {"first GPU", 0, 0, 4, 12},
    {"middle GPU", 92, 100, 104, 20},
    {"last GPU", 92, 100, 104, 12},
};

template <int Dim>
struct ReceiverCase {
    const char* name;
    Pos<Dim> at;  // at[0] is x - out_start; the other coordinates as they are
    bool sampled;
};

template <int Dim>
Pos<Dim> receiver_global(const ReceiverCase<Dim>& rc, const OutputDomain& d) {
    Pos<Dim> at = rc.at;
    at[0] += d.out_start;
    return at;
}

template <int Dim>
Pos<Dim> domain_shape(Pos<Dim> shape, const OutputDomain& d) {
    shape[0] = d.local_nx;
    return shape;
}

// Index of a sampled receiver's cell in the next level of p.
template <int Dim>
int next_level_index(const ReceiverCase<Dim>& rc, const OutputDomain& d, const Pos<Dim>& shape) {
    Pos<Dim> local = receiver_global(rc, d);
    local[0] -= d.gpu_start;
    return grid_cells(shape) + grid_index(local, shape);
}

// What the receiver kernels produce over two output steps.
struct ReceiverFrames {
    std::vector<float> p_first, p_later;  // the pressure array at each step
    std::vector<int> index_map;           // after the first step
    std::vector<float> first, later;      // d_genout_local after each step
};

// First step: compute_genout_frame_multi over an index table filled with
// `map_garbage` bytes; later step: extract_pressure_values after p has
// changed. d_genout_local is filled with garbage before each.
template <class P>
ReceiverFrames run_receivers(const OutputDomain& d, unsigned char map_garbage) {
    const std::vector<ReceiverCase<P::kDim>> cases = P::receiver_cases();
    const Pos<P::kDim> shape = domain_shape(P::shape(), d);
    std::vector<int> records;
    for (const auto& rc : cases) {
        const std::vector<int> record = P::record(receiver_global(rc, d), d.out_start);
        records.insert(records.end(), record.begin(), record.end());
    }
    const int count = static_cast<int>(cases.size());
    ReceiverFrames frames;
    frames.p_first = random_values(2 * grid_cells(shape), 7, 1.0f, 2.0f);
    frames.p_later = random_values(2 * grid_cells(shape), 11, 1.0f, 2.0f);

    DeviceArray<int> device_records(records);
    DeviceArray<int> index_map{std::vector<int>(count)};
    DeviceArray<float> genout{std::vector<float>(count)};
    DeviceArray<float> p(frames.p_first);
    Stream stream;
    EXPECT_EQ(cudaMemsetAsync(index_map.get(), map_garbage, count * sizeof(int), stream.get()), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(genout.get(), 0x7F, count * sizeof(float), stream.get()), cudaSuccess);
    P::compute_frame(index_map, genout, p, device_records, count, shape, d, stream.get());
    stream.finish();
    frames.index_map = index_map.download();
    frames.first = genout.download();

    DeviceArray<float> p_later(frames.p_later);
    EXPECT_EQ(cudaMemsetAsync(genout.get(), 0x7F, count * sizeof(float), stream.get()), cudaSuccess);
    GPU_LAUNCH(extract_pressure_values, dim3(blocks_for(count, 4)), dim3(4), stream.get(), index_map.get(),
               genout.get(), p_later.get(), count);
    stream.finish();
    frames.later = genout.download();
    return frames;
}

template <class P>
class PointKernels : public ::testing::Test {};
TYPED_TEST_SUITE_P(PointKernels);

TYPED_TEST_P(PointKernels, InjectionReplacesThePressureOfPointsInTheRegion) {
    using P = TypeParam;
    const int nTic = 5, it = 3;
    const std::vector<float> icmat = random_values(kSpotCount * nTic, 3, -8.0f, 8.0f);
    DeviceArray<float> device_icmat(icmat);
    check_point_kernel<P::kDim>(
        P::shape(),
        [&](DeviceArray<float>& p, DeviceArray<int>& icc, int count, Region r, cudaStream_t stream) {
            P::inject_source(p, icc, device_icmat, count, it, nTic, P::shape(), kPointGpuStart, r, stream);
        },
        [&](int i) { return icmat[i * nTic + it]; });
}

TYPED_TEST_P(PointKernels, FirstFrameSamplesOnlyReceiversOutsideTheMargins) {
    using P = TypeParam;
    const auto cases = P::receiver_cases();
    for (const OutputDomain& d : kOutputDomains) {
        const ReceiverFrames frames = run_receivers<P>(d, 0x00);
        const Pos<P::kDim> shape = domain_shape(P::shape(), d);
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::string(d.name) + ": " + cases[i].name);
            if (cases[i].sampled) {
                const int idx = next_level_index(cases[i], d, shape);
                EXPECT_EQ(frames.index_map[i], idx);
                EXPECT_SAME_BITS(frames.p_first[idx], frames.first[i]);
            } else {
                EXPECT_EQ(frames.index_map[i], kRejectedReceiver);
                EXPECT_SAME_BITS(0.0f, frames.first[i]);
            }
        }
    }
}

// Later frames go through the table alone, whatever it held before the
// first step: sampled receivers follow p, rejected ones stay 0.
TYPED_TEST_P(PointKernels, LaterFramesKeepRejectedReceiversAtZero) {
    using P = TypeParam;
    const auto cases = P::receiver_cases();
    for (const OutputDomain& d : kOutputDomains) {
        for (unsigned char garbage : {0x00, 0xFF}) {
            const ReceiverFrames frames = run_receivers<P>(d, garbage);
            const Pos<P::kDim> shape = domain_shape(P::shape(), d);
            for (size_t i = 0; i < cases.size(); ++i) {
                SCOPED_TRACE(std::string(d.name) + ", table bytes " + std::to_string(garbage) + ": " + cases[i].name);
                const float expected = cases[i].sampled ? frames.p_later[next_level_index(cases[i], d, shape)] : 0.0f;
                EXPECT_SAME_BITS(expected, frames.later[i]);
            }
        }
    }
}

TYPED_TEST_P(PointKernels, ReceiversOnOneCellReadTheSameValue) {
    using P = TypeParam;
    const auto cases = P::receiver_cases();
    int pairs = 0;
    for (const OutputDomain& d : kOutputDomains) {
        const ReceiverFrames frames = run_receivers<P>(d, 0x00);
        for (size_t i = 0; i < cases.size(); ++i)
            for (size_t j = i + 1; j < cases.size(); ++j) {
                if (cases[i].at != cases[j].at) continue;
                ++pairs;
                SCOPED_TRACE(std::string(d.name) + ": " + cases[i].name);
                EXPECT_SAME_BITS(frames.first[i], frames.first[j]);
                EXPECT_SAME_BITS(frames.later[i], frames.later[j]);
                EXPECT_NE(frames.later[i], 0.0f);
            }
    }
    EXPECT_GT(pairs, 0) << "the receiver cases must hold two receivers on one cell";
}

REGISTER_TYPED_TEST_SUITE_P(PointKernels, InjectionReplacesThePressureOfPointsInTheRegion,
                            FirstFrameSamplesOnlyReceiversOutsideTheMargins, LaterFramesKeepRejectedReceiversAtZero,
                            ReceiversOnOneCellReadTheSameValue);

}  // namespace kernel_test
