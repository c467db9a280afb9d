#include "engine/flow_table.h"

namespace engine {

void FlowTable::note(const FlowKey& key, Time now) {
  std::lock_guard lock(mu_);
  auto it = at_.find(key);
  if (it != at_.end()) {
    it->second = now;
    return;
  }
  if (at_.size() >= kMaxFlows) {
    std::erase_if(at_, [now](const auto& entry) { return now - entry.second >= kFlowLifetime; });
    if (at_.size() >= kMaxFlows) return;
  }
  at_.emplace(key, now);
}

bool FlowTable::seen(const FlowKey& key, Time now) const {
  std::lock_guard lock(mu_);
  auto it = at_.find(key);
  return it != at_.end() && now - it->second < kFlowLifetime;
}

std::size_t FlowTable::size() const {
  std::lock_guard lock(mu_);
  return at_.size();
}

}  // namespace engine
