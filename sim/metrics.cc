// tarvo-sim: the latency histogram, call counts by band, and the CPU
// profile.
//
// The profile reads no clock per library call: a CLOCK_MONOTONIC timer sends
// SIGPROF about 2,000 times a second; each sample reads the thread's CPU
// clock once and charges the CPU time since the previous sample to where the
// sample fell: the host's own work, the checker's walks, or (inside a call
// of the library, marked by LibCall with one store on entry and one on exit)
// the library's code, the key tree or the host callbacks, told apart by the
// interrupted instruction's address (the text of libtarvo.so.1; the
// functions of the key tree's source file, from the executable's symbol
// table). The sum of the samples is checked against getrusage of the whole
// process over the same run, and the cost of one sample is measured before
// the run so that the report can say what the sampler itself costs.
#include "metrics.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sim {

volatile Where g_where = Where::Host;

namespace {
int g_depth = 0;  // library calls nest when a callback of ours calls back in
}  // namespace

LibCall::LibCall() : saved(g_where) {
    if (g_depth++ == 0) world().st.lib_calls++;
    g_where = Where::Library;
}

LibCall::~LibCall() {
    --g_depth;
    g_where = saved;
}

int band_of(uint64_t n) {
    if (n < 100) return 0;
    if (n < 500) return 1;
    if (n <= 2000) return 2;
    if (n < 10000) return 3;
    if (n < 50000) return 4;
    if (n < 100000) return 5;
    if (n < 200000) return 6;
    return 7;
}

const char *band_name(int band) {
    static const char *const names[Stats::kBands] = {"<100", "100-499", "500-2000",
                                                     "2001-9999", "10k-49k", "50k-99k",
                                                     "100k-199k", ">=200k"};
    return names[band];
}

// ---- Latency histogram ---------------------------------------------------------------

double LatencyHist::bucket_upper_ns(int i) {
    // Bucket 0 holds everything below 1 µs; bucket i covers up to 1 µs * 10^(i/16).
    return 1000.0 * std::pow(10.0, double(i) / kPerDecade);
}

void LatencyHist::add(int64_t ns) {
    count++;
    if (ns > max_ns) max_ns = ns;
    int i = 0;
    if (ns >= 1000) {
        i = 1 + int(std::log10(double(ns) / 1000.0) * kPerDecade);
        if (i >= int(bucket.size())) i = int(bucket.size()) - 1;
    }
    bucket[size_t(i)]++;
}

int64_t LatencyHist::quantile(double q) const {
    if (count == 0) return 0;
    const auto want = uint64_t(std::ceil(q * double(count)));
    uint64_t seen = 0;
    for (size_t i = 0; i < bucket.size(); ++i) {
        seen += bucket[i];
        if (seen >= want) {
            const auto up = int64_t(bucket_upper_ns(int(i)));
            return up < max_ns ? up : max_ns;
        }
    }
    return max_ns;
}

}  // namespace sim

namespace sim::metrics {

namespace {

constexpr long kPeriodNs = 500'000;  // 2,000 samples a second
constexpr int kCalibrationSamples = 2000;

using Range = std::pair<uintptr_t, uintptr_t>;
std::vector<Range> g_lib_text, g_keytree_text;
uintptr_t g_exe_bias = 0;
bool g_have_exe_bias = false;
Profile g_prof;
int64_t g_last_cpu = 0;
timer_t g_timer{};
bool g_timer_made = false;
int64_t g_rusage0 = 0;

int64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int64_t rusage_ns() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (int64_t(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1'000'000'000 +
           (int64_t(ru.ru_utime.tv_usec) + ru.ru_stime.tv_usec) * 1000;
}

bool in(const std::vector<Range> &rs, uintptr_t pc) {
    auto it = std::upper_bound(rs.begin(), rs.end(), Range{pc, UINTPTR_MAX});
    if (it == rs.begin()) return false;
    --it;
    return pc >= it->first && pc < it->second;
}

int on_object(dl_phdr_info *info, size_t, void *) {
    const char *name = info->dlpi_name ? info->dlpi_name : "";
    if (!g_have_exe_bias && name[0] == '\0') {
        g_exe_bias = info->dlpi_addr;
        g_have_exe_bias = true;
    }
    if (std::strstr(name, "libtarvo.so")) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr) &ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
                g_lib_text.emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
    }
    return 0;
}

// The key tree's functions: every function symbol of its source file (the
// local ones follow the file's STT_FILE entry) and the exported patricia_*.
void find_keytree_text() {
    const int fd = open("/proc/self/exe", O_RDONLY);
    if (fd < 0) return;
    struct stat sb {};
    if (fstat(fd, &sb) != 0 || size_t(sb.st_size) < sizeof(ElfW(Ehdr))) {
        close(fd);
        return;
    }
    void *map = mmap(nullptr, size_t(sb.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return;
    const auto *base = static_cast<const uint8_t *>(map);
    const auto *eh = reinterpret_cast<const ElfW(Ehdr) *>(base);
    const auto *sh = reinterpret_cast<const ElfW(Shdr) *>(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_SYMTAB) continue;
        const auto *syms = reinterpret_cast<const ElfW(Sym) *>(base + sh[i].sh_offset);
        const char *strs = reinterpret_cast<const char *>(base + sh[sh[i].sh_link].sh_offset);
        const size_t n = sh[i].sh_size / sizeof(ElfW(Sym));
        bool in_keytree_file = false;
        for (size_t k = 0; k < n; ++k) {
            const ElfW(Sym) &s = syms[k];
            const char *nm = strs + s.st_name;
            if (ELF64_ST_TYPE(s.st_info) == STT_FILE) {
                in_keytree_file = std::strcmp(nm, "keytree.cc") == 0;
                continue;
            }
            if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_size == 0 || s.st_shndx == SHN_UNDEF) continue;
            const bool local = ELF64_ST_BIND(s.st_info) == STB_LOCAL;
            if ((local && in_keytree_file) || std::strncmp(nm, "patricia_", 9) == 0)
                g_keytree_text.emplace_back(g_exe_bias + s.st_value, g_exe_bias + s.st_value + s.st_size);
        }
    }
    munmap(map, size_t(sb.st_size));
    std::sort(g_keytree_text.begin(), g_keytree_text.end());
}

void on_sample(int, siginfo_t *, void *uc) {
    const int saved_errno = errno;
    const int64_t now = thread_cpu_ns();
    const double delta = double(now - g_last_cpu);
    g_last_cpu = now;
    Class cls = kHostOwn;
    const Where where = g_where;
    if (where == Where::Checker) {
        cls = kChecker;
    } else if (where == Where::Library) {
        cls = kHostCallbacks;
#if defined(__x86_64__)
        const auto pc = uintptr_t(static_cast<ucontext_t *>(uc)->uc_mcontext.gregs[REG_RIP]);
        if (in(g_lib_text, pc)) cls = kLibCode;
        else if (in(g_keytree_text, pc)) cls = kKeyTree;
#else
        (void)uc;
        cls = kLibCode;
#endif
    }
    g_prof.samples++;
    g_prof.ns[size_t(cls)] += delta;
    g_prof.count[size_t(cls)]++;
    g_prof.sampled_ns += delta;
    if (cls == kLibCode || cls == kKeyTree || cls == kHostCallbacks) {
        const size_t b = size_t(band_of(world().st.outstanding));
        g_prof.band_ns[b] += delta;
        g_prof.band_samples[b]++;
    }
    errno = saved_errno;
}

}  // namespace

void profile_start() {
    dl_iterate_phdr(on_object, nullptr);
    std::sort(g_lib_text.begin(), g_lib_text.end());
    find_keytree_text();
    struct sigaction sa {};
    sa.sa_sigaction = on_sample;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPROF, &sa, nullptr) != 0) return;

    // What one sample costs: signal delivery and return, the clock read and
    // the handler, timed over a batch on the wall clock.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalibrationSamples; ++i) (void)raise(SIGPROF);
    const auto t1 = std::chrono::steady_clock::now();
    const Profile blank;
    g_prof = blank;
    g_prof.sample_cost_ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) /
                            kCalibrationSamples;

    sigevent sev{};
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGPROF;
    if (timer_create(CLOCK_MONOTONIC, &sev, &g_timer) != 0) return;
    g_timer_made = true;
#if defined(__x86_64__)
    g_prof.by_address = !g_lib_text.empty() && !g_keytree_text.empty();
#endif
    g_rusage0 = rusage_ns();
    g_last_cpu = thread_cpu_ns();
    itimerspec its{};
    its.it_interval.tv_nsec = kPeriodNs;
    its.it_value.tv_nsec = kPeriodNs;
    timer_settime(g_timer, 0, &its, nullptr);
    g_prof.available = true;
    g_prof.hz = 1e9 / double(kPeriodNs);
}

void profile_stop() {
    if (!g_timer_made) return;
    itimerspec off{};
    timer_settime(g_timer, 0, &off, nullptr);
    timer_delete(g_timer);
    g_timer_made = false;
    g_prof.rusage_ns = double(rusage_ns() - g_rusage0);
}

const Profile &profile() { return g_prof; }

}  // namespace sim::metrics
