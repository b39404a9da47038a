// Emulated devices, the per-thread current device and peer access.
#include "internal.h"

using namespace hostgpu::detail;

namespace {

struct PeerState {
    std::mutex m;
    bool enabled[kMaxDevices][kMaxDevices] = {};
};

PeerState& peers() {
    static PeerState* const p = new PeerState;  // leaked: see config()
    return *p;
}

bool valid_device(int d) { return d >= 0 && d < config().device_count; }

}  // namespace

cudaError_t cudaGetDeviceCount(int* count) {
    if (injected_failure(Api::cudaGetDeviceCount)) return record(injected_error(Api::cudaGetDeviceCount));
    if (count == nullptr) return record(cudaErrorInvalidValue);
    *count = config().device_count;
    return record(*count == 0 ? cudaErrorNoDevice : cudaSuccess);
}

cudaError_t cudaSetDevice(int device) {
    if (injected_failure(Api::cudaSetDevice)) return record(injected_error(Api::cudaSetDevice));
    if (config().device_count == 0) return record(cudaErrorNoDevice);
    if (!valid_device(device)) return record(cudaErrorInvalidDevice);
    set_current_device(device);
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    if (injected_failure(Api::cudaGetDevice)) return record(injected_error(Api::cudaGetDevice));
    if (device == nullptr) return record(cudaErrorInvalidValue);
    if (config().device_count == 0) return record(cudaErrorNoDevice);
    *device = current_device();
    return cudaSuccess;
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* least_priority, int* greatest_priority) {
    if (injected_failure(Api::cudaDeviceGetStreamPriorityRange))
        return record(injected_error(Api::cudaDeviceGetStreamPriorityRange));
    if (config().device_count == 0) return record(cudaErrorNoDevice);
    // Lower numbers mean higher priority; either pointer may be null.
    if (least_priority != nullptr) *least_priority = 0;
    if (greatest_priority != nullptr) *greatest_priority = -1;
    return cudaSuccess;
}

cudaError_t cudaDeviceCanAccessPeer(int* can_access, int device, int peer_device) {
    if (injected_failure(Api::cudaDeviceCanAccessPeer)) return record(injected_error(Api::cudaDeviceCanAccessPeer));
    if (can_access == nullptr) return record(cudaErrorInvalidValue);
    if (config().device_count == 0) return record(cudaErrorNoDevice);
    if (!valid_device(device) || !valid_device(peer_device)) return record(cudaErrorInvalidDevice);
    *can_access = device != peer_device && !config().no_peer[device][peer_device] ? 1 : 0;
    return cudaSuccess;
}

cudaError_t cudaDeviceEnablePeerAccess(int peer_device, unsigned int flags) {
    if (injected_failure(Api::cudaDeviceEnablePeerAccess))
        return record(injected_error(Api::cudaDeviceEnablePeerAccess));
    if (config().device_count == 0) return record(cudaErrorNoDevice);
    const int device = current_device();
    if (!valid_device(peer_device) || peer_device == device) return record(cudaErrorInvalidDevice);
    if (flags != 0) return record(cudaErrorInvalidValue);
    if (config().no_peer[device][peer_device]) return record(cudaErrorPeerAccessUnsupported);
    PeerState& p = peers();
    std::lock_guard<std::mutex> lock(p.m);
    if (p.enabled[device][peer_device]) return record(cudaErrorPeerAccessAlreadyEnabled);
    p.enabled[device][peer_device] = true;
    return cudaSuccess;
}
