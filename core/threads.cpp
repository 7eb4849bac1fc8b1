#include "core/threads.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/errors.hpp"

namespace twk::threads {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t MAX_THREAD_NAME = 15;

std::size_t affinity_cpus() {
  // The mask may be wider than the fixed cpu_set_t on a large machine: grow it
  // until the kernel's fits.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, size, set.get()) == 0) return static_cast<std::size_t>(CPU_COUNT_S(size, set.get()));
    if (errno != EINVAL) break;
  }
  return std::thread::hardware_concurrency();
}

// Whether the comma-separated `list` holds `item`.
bool has_item(std::string_view list, std::string_view item) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    if (list.substr(start, end - start) == item) return true;
    start = end + 1;
  }
  return false;
}

// The CPUs `quota` microseconds of run time in every `period` grant, rounded up.
std::optional<std::size_t> quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<std::size_t>((quota + period - 1) / period);
}

// cgroup v2: "max 100000" (no quota) or "150000 100000".
std::optional<std::size_t> v2_limit(const stdfs::path& dir) {
  std::ifstream in(dir / "cpu.max");
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  long long value = 0;
  if (std::from_chars(quota.data(), quota.data() + quota.size(), value).ec != std::errc()) return std::nullopt;
  return quota_cpus(value, period);
}

// cgroup v1: a quota of -1 is none.
std::optional<std::size_t> v1_limit(const stdfs::path& dir) {
  std::ifstream quota_file(dir / "cpu.cfs_quota_us");
  std::ifstream period_file(dir / "cpu.cfs_period_us");
  long long quota = 0;
  long long period = 0;
  if (!(quota_file >> quota) || !(period_file >> period)) return std::nullopt;
  return quota_cpus(quota, period);
}

struct CgroupMount {
  stdfs::path root;   // the cgroup path mounted there
  stdfs::path point;  // where it is mounted
};

// The mount of the v2 hierarchy, or of the v1 hierarchy with the cpu controller.
std::optional<CgroupMount> find_mount(const stdfs::path& mountinfo, bool v2) {
  std::ifstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::istringstream tail(line.substr(dash + 3));
    std::string id, parent, device, root, point, fstype, source, options;
    if (!(head >> id >> parent >> device >> root >> point) || !(tail >> fstype >> source >> options)) continue;
    if (v2 ? fstype == "cgroup2" : fstype == "cgroup" && has_item(options, "cpu")) {
      return CgroupMount{root, point};
    }
  }
  return std::nullopt;
}

// The folder of cgroup `path` under `mount`. A path outside the mounted root
// (a container that sees its own cgroup mounted as the root) is the mount itself.
stdfs::path cgroup_dir(const CgroupMount& mount, const stdfs::path& path) {
  const stdfs::path rel = path.lexically_relative(mount.root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return mount.point;
  return mount.point / rel;
}

bool is_utf8_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::size_t usable_cpus() {
  std::size_t cpus = affinity_cpus();
  if (const std::optional<std::size_t> quota = detail::cgroup_cpu_limit("/")) cpus = std::min(cpus, *quota);
  return std::max<std::size_t>(cpus, 1);
}

namespace detail {

std::optional<std::size_t> cgroup_cpu_limit(const stdfs::path& root) {
  std::optional<std::size_t> limit;
  std::ifstream in(root / "proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
    if (!v2 && !has_item(controllers, "cpu")) continue;
    const std::optional<CgroupMount> mount = find_mount(root / "proc/self/mountinfo", v2);
    if (!mount) continue;
    // A quota set on any ancestor bounds the cgroups below it.
    for (stdfs::path dir = cgroup_dir(*mount, line.substr(second + 1));; dir = dir.parent_path()) {
      const stdfs::path on_disk = root / dir.relative_path();
      if (const std::optional<std::size_t> cpus = v2 ? v2_limit(on_disk) : v1_limit(on_disk)) {
        limit = std::min(limit.value_or(*cpus), *cpus);
      }
      if (dir == mount->point || dir == dir.parent_path()) break;
    }
  }
  return limit;
}

}  // namespace detail

void set_thread_name(std::string_view name) {
  if (name.size() > MAX_THREAD_NAME) {
    std::size_t cut = MAX_THREAD_NAME;
    while (cut > 0 && is_utf8_continuation(name[cut])) --cut;
    name = name.substr(0, cut);
  }
  pthread_setname_np(pthread_self(), std::string(name).c_str());
}

void Event::set() {
  std::lock_guard lock(mutex_);
  set_ = true;
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void Event::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return set_; });
}

bool Event::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return set_; });
}

bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The wait gives false both on a stop and at the end of the time.
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

OutlivingThread& OutlivingThread::operator=(OutlivingThread&& other) noexcept {
  if (this != &other) {
    let_go();
    thread_ = std::move(other.thread_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

OutlivingThread::~OutlivingThread() { let_go(); }

void OutlivingThread::request_stop() { thread_.request_stop(); }

void OutlivingThread::join() {
  if (thread_.joinable()) thread_.join();
}

bool OutlivingThread::join_for(std::chrono::nanoseconds timeout) {
  if (!thread_.joinable()) return !ended_ || ended_->is_set();
  if (!ended_->wait_for(timeout)) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

// Joined when the body has ended (only the thread's own end is left), else
// detached: a std::jthread would wait for it.
void OutlivingThread::let_go() {
  if (!thread_.joinable()) return;
  if (ended_->is_set()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

ThreadPool::ThreadPool(std::size_t workers, std::string_view name,
                       std::function<void()> initializer) {
  if (workers == 0) throw ValueError("ThreadPool needs at least one worker");
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    std::string thread_name = std::string(name) + "-" + std::to_string(i);
    threads_.emplace_back([this, thread_name, initializer](std::stop_token stop) {
      set_thread_name(thread_name);
      if (initializer) initializer();
      run(stop);
    });
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown(bool drop_pending) {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (drop_pending) jobs_.clear();
  }
  for (auto& thread : threads_) thread.request_stop();
  threads_.clear();
}

void ThreadPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw RuntimeError("the thread pool is shut down");
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

// Workers leave only when asked to stop and nothing is left to do, so the
// destructor finishes every queued task.
void ThreadPool::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, stop, [&] { return !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace twk::threads
