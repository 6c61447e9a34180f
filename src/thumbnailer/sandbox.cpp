#include "thumbnailer/sandbox.hpp"

#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>

namespace quen::thumbnailer {

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define POMSY_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define POMSY_SANITIZED 1
#endif

struct FilterFreer {
  void operator()(void* filter) const { seccomp_release(static_cast<scmp_filter_ctx>(filter)); }
};

bool setLimit(int resource, std::uint64_t value) {
  rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  return ::setrlimit(resource, &limit) == 0;
}

// Adds `action` for each named system call this architecture has; false when one it has could not
// be added.
bool refuse(scmp_filter_ctx filter, std::uint32_t action, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const int call = seccomp_syscall_resolve_name(name);
    if (call == __NR_SCMP_ERROR) continue;  // not a system call here
    const int status = seccomp_rule_add(filter, action, call, 0);
    if (status != 0 && status != -EDOM) return false;  // -EDOM: not on this architecture
  }
  return true;
}

std::string installFilter() {
  std::unique_ptr<void, FilterFreer> filter(seccomp_init(SCMP_ACT_ALLOW));
  if (!filter) return "seccomp_init failed";
  auto* ctx = static_cast<scmp_filter_ctx>(filter.get());
  // Another architecture's system call numbers (32-bit calls on a 64-bit kernel) end the process.
  if (seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) != 0) return "bad-arch action";

  const std::uint32_t denied = SCMP_ACT_ERRNO(EACCES);
  const std::uint32_t notAllowed = SCMP_ACT_ERRNO(EPERM);
  const std::uint32_t missing = SCMP_ACT_ERRNO(ENOSYS);
  bool ok =
      // Nothing is opened by name (the file comes as a descriptor).
      refuse(ctx, denied, {"open", "openat", "openat2", "creat", "open_by_handle_at", "name_to_handle_at"}) &&
      // No network, no new sockets, no programs.
      refuse(ctx, notAllowed, {"socket", "socketpair", "connect", "bind", "listen", "accept", "accept4"}) &&
      refuse(ctx, notAllowed, {"execve", "execveat", "fork", "vfork"}) &&
      // Nothing changed on the file system, by name or through the descriptors it is handed (the
      // stored files are the user's: their mode, owner and attributes stay as they are).
      refuse(ctx, notAllowed, {"fchmod", "fchown", "fsetxattr", "fremovexattr", "fallocate", "ftruncate"}) &&
      refuse(ctx, notAllowed,
             {"unlink", "unlinkat", "rename", "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat",
              "mkdir", "mkdirat", "rmdir", "mknod", "mknodat", "chmod", "fchmodat", "chown", "lchown", "fchownat",
              "truncate", "utime", "utimes", "utimensat", "futimesat", "setxattr", "lsetxattr", "removexattr",
              "lremovexattr", "chdir", "chroot", "pivot_root", "mount", "umount2", "swapon", "swapoff", "acct"}) &&
      // No reaching into other processes or the kernel's wider interfaces.
      refuse(ctx, notAllowed,
             {"ptrace", "process_vm_readv", "process_vm_writev", "kill", "setns", "unshare", "bpf",
              "perf_event_open", "keyctl", "add_key", "request_key", "userfaultfd", "init_module", "finit_module",
              "delete_module", "kexec_load", "kexec_file_load", "reboot", "quotactl", "fanotify_init",
              "process_madvise", "pidfd_getfd", "pidfd_open", "pidfd_send_signal"}) &&
      // io_uring would open files without these calls; clone3 cannot be told apart, so threads
      // fall back to clone, where a new process (no CLONE_THREAD) is refused below.
      refuse(ctx, missing, {"io_uring_setup", "io_uring_enter", "io_uring_register", "clone3"});
  if (!ok) return "a seccomp rule could not be added";

  // Signals only to this process's own threads.
  const int tgkill = seccomp_syscall_resolve_name("tgkill");
  if (tgkill != __NR_SCMP_ERROR &&
      seccomp_rule_add(ctx, notAllowed, tgkill, 1, SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(::getpid()))) != 0)
    return "tgkill rule";
  const int tkill = seccomp_syscall_resolve_name("tkill");
  if (tkill != __NR_SCMP_ERROR && seccomp_rule_add(ctx, notAllowed, tkill, 0) != 0) return "tkill rule";
  const int clone = seccomp_syscall_resolve_name("clone");
  if (clone != __NR_SCMP_ERROR &&
      seccomp_rule_add(ctx, notAllowed, clone, 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0)) != 0)
    return "clone rule";

  if (seccomp_load(ctx) != 0) return "seccomp_load failed";
  return {};
}

}  // namespace

bool underSanitizer() {
#ifdef POMSY_SANITIZED
  return true;
#else
  return false;
#endif
}

std::string enterSandbox(const SandboxLimits& limits) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "PR_SET_NO_NEW_PRIVS failed";
  // Not to be attached to or dumped: the memory holds a user's pictures.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (!setLimit(RLIMIT_CORE, 0) || !setLimit(RLIMIT_FSIZE, 0) || !setLimit(RLIMIT_NOFILE, limits.openFiles))
    return "file limits";
  rlimit cpu{static_cast<rlim_t>(limits.cpuSeconds), static_cast<rlim_t>(limits.cpuSeconds + 5)};
  if (::setrlimit(RLIMIT_CPU, &cpu) != 0) return "CPU limit";
  if (!underSanitizer() && !setLimit(RLIMIT_AS, limits.addressSpaceBytes)) return "address-space limit";
  return installFilter();
}

}  // namespace quen::thumbnailer
