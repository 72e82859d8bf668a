// The front's confinement (see FrontSandbox.h).
#include "front/FrontSandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Helper::FrontSandbox {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
constexpr std::uint32_t kX32Bit = 0x40000000U;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the front's system call filter knows x86-64 and AArch64 only"
#endif

// What the front does: read and write the sockets it holds, wait on them, make a sealed memfd
// for a record longer than its channel takes in one datagram, read files it may
// open (the executables the core hands it are already open; the signature check's cache asks
// which file system holds one), run threads (connections, and
// the signature check's hashing) and manage their memory, tell the time, and end.
constexpr int kAllowed[] = {
    __NR_read,
    __NR_write,
    __NR_readv,
    __NR_writev,
    __NR_pread64,
    __NR_close,
    __NR_lseek,
    __NR_fstat,
    __NR_fstatfs,
    __NR_newfstatat,
    __NR_statx,
    __NR_fcntl,
    __NR_recvmsg,
    __NR_sendmsg,
    __NR_recvfrom,
    __NR_sendto,
    __NR_shutdown,
    __NR_ppoll,
    __NR_futex,
    __NR_mmap,
    __NR_munmap,
    __NR_mprotect,
    __NR_mremap,
    __NR_madvise,
    __NR_brk,
    __NR_rt_sigprocmask,
    __NR_rt_sigaction,
    __NR_rt_sigreturn,
    __NR_sigaltstack,
    __NR_set_robust_list,
    __NR_rseq,
    __NR_exit,
    __NR_exit_group,
    __NR_getpid,
    __NR_gettid,
    __NR_getuid,
    __NR_geteuid,
    __NR_getgid,
    __NR_getegid,
    __NR_clock_gettime,
    __NR_clock_nanosleep,
    __NR_nanosleep,
    __NR_sched_yield,
    __NR_sched_getaffinity,
    __NR_getrandom,
    __NR_memfd_create,
    __NR_restart_syscall,
#if defined(__x86_64__)
    __NR_poll,
#endif
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer probes whether memory is readable by writing it into a pipe.
    __NR_pipe2,
#endif
};

// Any flag of openat that writes, creates or truncates (O_TMPFILE's own bit included).
constexpr std::uint32_t kWritingOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | 020000000U;

// A small assembler: jumps name labels, resolved once the program is complete.
class Program {
public:
    enum Label : std::uint8_t { kAllow, kKill, kNoSys, kDenied, kReadOnly, kOpenAt, kClone, kIoctl, kLabels };

    void statement(std::uint16_t code, std::uint32_t k) {
        code_.push_back({{code, 0, 0, k}, kLabels, kLabels});
    }
    // if (A == k) goto then; (else fall through, or goto otherwise)
    void jumpIf(std::uint16_t test, std::uint32_t k, Label then, Label otherwise = kLabels) {
        code_.push_back({{static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), 0, 0, k}, then, otherwise});
    }
    void label(Label label) { at_[label] = code_.size(); }

    std::vector<sock_filter> assemble() const {
        std::vector<sock_filter> out;
        for (std::size_t pc = 0; pc < code_.size(); ++pc) {
            sock_filter insn = code_[pc].insn;
            insn.jt = offset(pc, code_[pc].then);
            insn.jf = offset(pc, code_[pc].otherwise);
            out.push_back(insn);
        }
        return out;
    }

private:
    struct Entry {
        sock_filter insn;
        Label then;
        Label otherwise;
    };
    std::uint8_t offset(std::size_t pc, Label label) const {
        if (label == kLabels) return 0;
        const std::size_t target = at_[label];
        if (target <= pc || target - pc - 1 > 255)
            throw std::logic_error("seccomp program: jump out of range");
        return static_cast<std::uint8_t>(target - pc - 1);
    }

    std::vector<Entry> code_;
    std::size_t at_[kLabels] = {};
};

constexpr std::uint32_t argLow(int n) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + n * sizeof(std::uint64_t));
}

void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

std::vector<sock_filter> filter() {
    using P = Program;
    Program p;
    p.statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    p.jumpIf(BPF_JEQ, kArch, P::kLabels, P::kKill);
    p.statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    p.jumpIf(BPF_JSET, kX32Bit, P::kKill);
#endif
    for (const int nr : kAllowed) p.jumpIf(BPF_JEQ, static_cast<std::uint32_t>(nr), P::kAllow);
    p.jumpIf(BPF_JEQ, __NR_openat, P::kOpenAt);
    p.jumpIf(BPF_JEQ, __NR_clone, P::kClone);
    p.jumpIf(BPF_JEQ, __NR_ioctl, P::kIoctl);
    p.jumpIf(BPF_JEQ, __NR_clone3, P::kNoSys);
    p.jumpIf(BPF_JEQ, __NR_openat2, P::kNoSys);
    p.label(P::kKill);
    p.statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    // openat(dirfd, path, flags, mode): flags are an int, the low half of argument 2.
    p.label(P::kOpenAt);
    p.statement(BPF_LD | BPF_W | BPF_ABS, argLow(2));
    p.jumpIf(BPF_JSET, kWritingOpenFlags, P::kReadOnly, P::kAllow);
    // clone(flags, ...): a thread shares the process (CLONE_THREAD); anything else is a new one.
    p.label(P::kClone);
    p.statement(BPF_LD | BPF_W | BPF_ABS, argLow(0));
    p.jumpIf(BPF_JSET, CLONE_THREAD, P::kAllow, P::kDenied);
    // ioctl(fd, request, ...): only the bytes queued for reading (SIOCINQ is FIONREAD).
    p.label(P::kIoctl);
    p.statement(BPF_LD | BPF_W | BPF_ABS, argLow(1));
    p.jumpIf(BPF_JEQ, FIONREAD, P::kAllow, P::kDenied);
    p.label(P::kAllow);
    p.statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    p.label(P::kNoSys);
    p.statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
    p.label(P::kDenied);
    p.statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM);
    p.label(P::kReadOnly);
    p.statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES);
    return p.assemble();
}

void confine(uid_t uid, gid_t gid, pid_t parent) {
    if (uid == 0 || gid == 0) throw std::invalid_argument("the front must not run as root");
    // Dropped from the bounding set while the capability to do so (CAP_SETPCAP) is still held.
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) fail("prctl(PR_CAPBSET_DROP)");
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
        fail("prctl(PR_CAP_AMBIENT_CLEAR_ALL)");
    if (::setgroups(0, nullptr) != 0) fail("setgroups");
    if (::setresgid(gid, gid, gid) != 0) fail("setresgid");
    // Leaving uid 0 for good clears the permitted, effective and ambient sets.
    if (::setresuid(uid, uid, uid) != 0) fail("setresuid");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capset, &header, data) != 0) fail("capset");
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail("prctl(PR_SET_DUMPABLE)");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("prctl(PR_SET_NO_NEW_PRIVS)");
    // Checked, not assumed: a kernel or a setting that left an id or a capability behind
    // would leave the front with privilege.
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid || ::getresgid(&rg, &eg, &sg) != 0 ||
        rg != gid || eg != gid || sg != gid)
        throw std::runtime_error("the front's ids did not change");
    if (::syscall(SYS_capget, &header, data) != 0 || data[0].effective != 0 || data[0].permitted != 0 ||
        data[0].inheritable != 0 || data[1].effective != 0 || data[1].permitted != 0 ||
        data[1].inheritable != 0)
        throw std::runtime_error("the front kept a capability");
    // A front never outlives its core, whatever its user does to it: SIGKILL ends even a
    // stopped process. Set only now, since every change of ids or capabilities clears it; a
    // core that ended before this point has made someone else the parent, which the check
    // after it sees.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail("prctl(PR_SET_PDEATHSIG)");
    if (::getppid() != parent) throw std::runtime_error("the core has ended");

    const std::vector<sock_filter> program = filter();
    const sock_fprog fprog{static_cast<unsigned short>(program.size()),
                           const_cast<sock_filter*>(program.data())};
    // Through prctl rather than seccomp(2), which the daemon's own system call filter (the
    // unit's) does not let through.
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0) fail("prctl(PR_SET_SECCOMP)");
}

}  // namespace Helper::FrontSandbox
