// tarvo-sim: the run's output files (see outputs.h).
#include "outputs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::outputs {

namespace {

// Keeps one pending entry per output option, holding the final path, the temporary name and, if
// this code opened it, the stream. begin() and open() both register through pending(); begin()
// only hands out the name, so its caller does the writing. A run then ends with either
// commit_all(), which renames the files and records their sizes for written(), or discard_all(),
// which deletes them. Both empty the list, and neither it nor the written list has a lock.
struct Pending {
    std::string option, path, temp;
    FILE *f = nullptr;
};
std::vector<Pending> g_pending;
std::vector<Written> g_written;

std::string parent_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // For "/run.svg" the slash is at 0 and substr would give an empty name, so the root is
    // returned explicitly.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The first call for an option fixes its path; later calls return the same entry and ignore
// theirs. The reference lasts only until another option is added, since push_back may move the
// entries.
Pending &pending(const char *option, const std::string &path) {
    for (Pending &p : g_pending)
        if (p.option == option) return p;
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // With process id 412, "out/run.svg" gives "out/.run.svg.tmp-412". Sharing the folder keeps
    // the rename within one file system.
    g_pending.push_back(Pending{option, path, dir + "." + base + ".tmp-" + std::to_string(getpid())});
    return g_pending.back();
}

}  // namespace

std::string unwritable(const std::string &path) {
    struct stat sb {};
    if (stat(path.c_str(), &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) return std::strerror(EISDIR);
        if (!S_ISREG(sb.st_mode)) return "not a regular file";
        if (access(path.c_str(), W_OK) != 0) return std::strerror(errno);
    } else if (errno != ENOENT) {
        return std::strerror(errno);
    }
    // The file is made beside its path and renamed onto it: its folder must
    // exist and be writable.
    const std::string dir = parent_of(path);
    if (stat(dir.c_str(), &sb) != 0) return std::string("its folder ") + dir + ": " + std::strerror(errno);
    if (!S_ISDIR(sb.st_mode)) return std::string("its folder ") + dir + ": " + std::strerror(ENOTDIR);
    if (access(dir.c_str(), W_OK | X_OK) != 0) return std::string("its folder ") + dir + ": " + std::strerror(errno);
    return {};
}

std::string begin(const char *option, const std::string &path) { return pending(option, path).temp; }

FILE *open(const char *option, const std::string &path) {
    Pending &p = pending(option, path);
    p.f = std::fopen(p.temp.c_str(), "w");
    if (!p.f) std::fprintf(stderr, "tarvo-sim: %s %s: %s\n", option, p.temp.c_str(), std::strerror(errno));
    return p.f;
}

bool commit_all() {
    bool ok = true;
    for (Pending &p : g_pending) {
        // Closing flushes buffered data, so a full disk may be reported only here. It must come
        // before the stat below for the size to be complete.
        if (p.f && std::fclose(p.f) != 0) {
            std::fprintf(stderr, "tarvo-sim: %s %s: %s\n", p.option.c_str(), p.path.c_str(), std::strerror(errno));
            ok = false;
        }
        p.f = nullptr;
        struct stat sb {};
        if (stat(p.temp.c_str(), &sb) != 0) continue;  // never opened
        if (std::rename(p.temp.c_str(), p.path.c_str()) != 0) {
            std::fprintf(stderr, "tarvo-sim: %s %s: %s\n", p.option.c_str(), p.path.c_str(), std::strerror(errno));
            unlink(p.temp.c_str());
            ok = false;
            continue;
        }
        g_written.push_back(Written{p.option, p.path, uint64_t(sb.st_size)});
    }
    g_pending.clear();
    return ok;
}

std::vector<std::string> discard_all() {
    std::vector<std::string> done;
    for (Pending &p : g_pending) {
        if (p.f) (void)std::fclose(p.f);
        p.f = nullptr;
        unlink(p.temp.c_str());
        // unlink gives 0 only if it removed something, which decides the note in the returned
        // line.
        const bool older = unlink(p.path.c_str()) == 0;
        done.push_back(p.option + " " + p.path + ": not written" +
                       (older ? " (the older file there was removed)" : ""));
    }
    g_pending.clear();
    return done;
}

const std::vector<Written> &written() { return g_written; }

}  // namespace sim::outputs
