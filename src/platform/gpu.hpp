// Whether this machine has a GPU that a web view can draw with.
#pragma once

namespace quorvel::platform {

// A DRM render node this process may open: without one, GL is software
// rendering on the CPU.
bool gpu_render_node_present();

}  // namespace quorvel::platform
