/*
 * Carries work units from raw host metrics to packed bytes and holds the process-wide backlog
 * limit and series tally. A unit collects entries while raw; a successful pack swaps the list for
 * the bytes, after which adding more panics. The process-wide records live on the heap for the
 * life of the process, and each guards its changing state with its own mutex.
 */
#include "agent/workunit/workunit.h"

#include <deque>
#include <memory>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "core/panic.h"
#include "log/log.h"

namespace rz::workunit {

void PendingUnit::Append(std::vector<HostMetrics> entries) {
  if (IsPacked()) Panic("cannot add to a packed unit");
  if (raw_.empty()) {
    raw_ = std::move(entries);
    return;
  }
  raw_.insert(raw_.end(), std::make_move_iterator(entries.begin()),
              std::make_move_iterator(entries.end()));
}

const std::string& PendingUnit::GetPacked() const {
  if (!IsPacked()) Panic("GetPacked for raw unit");
  return *packed_;
}

std::vector<HostMetrics> PendingUnit::GetRaw(const Unpacker& unpacker) const {
  if (!IsPacked()) return raw_;
  if (!unpacker) Panic("GetRaw needs to unpack but no unpacker provided");
  absl::StatusOr<std::vector<HostMetrics>> raw = unpacker(*packed_);
  if (!raw.ok()) Panic(absl::StrCat("GetRaw unpack failed: ", raw.status().message()));
  return *std::move(raw);
}

absl::Status PendingUnit::Pack(const Packer& packer) {
  if (IsPacked()) return absl::OkStatus();

  // Series counts per host, in the order the hosts first occur.
  std::vector<std::pair<uint64_t, std::vector<size_t>>> hosts;
  absl::flat_hash_map<uint64_t, size_t> host_index;
  absl::flat_hash_set<uint32_t> minutes;
  for (const HostMetrics& h : raw_) {
    // `it->second` is the host's position in `hosts`, which keeps the first-seen order that the
    // hash map would lose. Entries for hosts 7, 9, 7 with 3, 1 and 2 series give "3+2" for host 7
    // and "1" for host 9.
    auto [it, added] = host_index.try_emplace(h.host, hosts.size());
    if (added) hosts.push_back({h.host, {}});
    hosts[it->second].second.push_back(h.metrics.size());
    // The first series alone decides an entry's minute: start_ts 120 and 179 both give 2, 180
    // gives 3.
    if (!h.metrics.empty()) minutes.insert(h.metrics.front().start_ts / 60);
  }
  std::string host_text;
  for (const auto& [host, counts] : hosts) {
    absl::StrAppendFormat(&host_text, "host %d has %s MetricsSeries; ", host,
                          absl::StrJoin(counts, "+"));
  }

  absl::StatusOr<std::string> packed = packer(raw_);
  if (!packed.ok()) {
    // raw_ is untouched here, so Pack can be called again, and its result then replaces this
    // comment.
    comment_ = absl::StrCat("(", host_text, " PACK ERROR: ", packed.status().message(), ")");
    return packed.status();
  }
  comment_ = absl::StrFormat("(%s%d minutes packed to %d bytes)", host_text, minutes.size(),
                             packed->size());
  packed_ = *std::move(packed);
  raw_.clear();
  raw_.shrink_to_fit();
  return absl::OkStatus();
}

void aggregatorBacklog::Expand() {
  absl::MutexLock l(&mu_);
  if (length_ >= capacity_) return;
  log::Printf("backlog: resizing from %d to %d", length_, capacity_);
  length_ = capacity_;
}

namespace {

absl::Mutex backlog_mu(absl::kConstInit);
aggregatorBacklog* backlog ABSL_GUARDED_BY(backlog_mu) = nullptr;

// Every record ever created. Never destroyed: a task may still hold a reference while the
// process exits.
std::deque<aggregatorBacklog>& BacklogRecords() ABSL_EXCLUSIVE_LOCKS_REQUIRED(backlog_mu) {
  static auto* records = new std::deque<aggregatorBacklog>();
  return *records;
}

}  // namespace

aggregatorBacklog& CreateBacklog(int64_t length, int64_t capacity) {
  absl::MutexLock l(&backlog_mu);
  // A deque does not move its elements when it grows at the end, so references to earlier records
  // stay valid.
  backlog = &BacklogRecords().emplace_back(length, capacity);
  return *backlog;
}

aggregatorBacklog& Backlog() {
  absl::MutexLock l(&backlog_mu);
  if (backlog == nullptr) Panic("backlog used before it was created");
  return *backlog;
}

void SeriesTally::Update(const std::vector<HostMetrics>& units, uint64_t own_host_id) {
  absl::MutexLock l(&mu_);
  for (const HostMetrics& h : units) counts_[h.host] += static_cast<int64_t>(h.metrics.size());
  // The pruning covers the whole map after each update, so small counts do not add up: a host with
  // 2 series now and 3 next time ends at 3, not 5.
  absl::erase_if(counts_,
                 [own_host_id](const auto& e) { return e.second <= 2 && e.first != own_host_id; });
}

absl::flat_hash_map<uint64_t, int64_t> SeriesTally::Take() {
  absl::MutexLock l(&mu_);
  // Reading and emptying happen under one lock, so no update falls between them and is lost.
  return std::exchange(counts_, {});
}

SeriesTally& ObsPerHost() {
  // Never destroyed, like every process-wide record: tasks may use it while the process exits.
  static auto* tally = new SeriesTally();
  return *tally;
}

}  // namespace rz::workunit
