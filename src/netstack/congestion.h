// Which congestion controller the user-space stack's TCP connections use.
//
// The model-based one (port/bbr.h) paces at the bottleneck's measured rate
// and keeps its rate through random loss; CUBIC (port/cubic.cpp) is the
// loss-based one it replaced, kept so that benchmarks and tests can run the
// two side by side. Each connection takes the choice in force when it first
// sends data.
#pragma once

namespace netstack {

enum class CongestionControl { model, cubic };

// For the connections that begin sending from now on; `model` unless set.
// Any thread.
void setCongestionControl(CongestionControl cc);
CongestionControl congestionControl();

}  // namespace netstack
