// Whether a directory or file is fit for the service to keep, read or run.
// Whoever can write a directory can plant, replace or remove what the
// service keeps there and reads again later (the store, the profile the
// tunnel program reads); whoever can write the tunnel program or the CA file
// decides what runs, or whom the service believes, with the service's
// rights.
//
// Two rules, chosen by the caller's `elevated` (platform::RunsElevated()):
//
// - Not elevated: the service's own account may write, since its programs
//   run with the same rights anyway. POSIX: owned by this account or root,
//   no other-write bit (a group-write bit is reported as kGroupWritable).
//   Windows: no allow entry lets Everyone, Users or Authenticated Users
//   write, and an access list exists.
// - Elevated: only administrators may write. The user's unelevated programs
//   run as the same account (Windows keeps the user's SID in an elevated
//   token), so "this account" is no boundary. POSIX: owned by root, neither
//   group- nor other-writable. Windows: owned by SYSTEM (S-1-5-18),
//   Administrators (S-1-5-32-544) or TrustedInstaller (S-1-5-80-956008885-
//   3418522649-1831038044-1853292631-2271478464), and no allow entry of the
//   whole access list grants any other SID a right that writes, deletes,
//   renames or takes over the object (see dir_trust_win32.cc for the rights
//   that count and why).
#ifndef KAVO_PLATFORM_DIR_TRUST_H_
#define KAVO_PLATFORM_DIR_TRUST_H_

#include <string>
#include <vector>

namespace kavo::platform {

enum class DirectoryTrust {
  // Only the accounts the rule allows can write it.
  kTrusted,
  // POSIX, not elevated: as kTrusted, but the directory's group can write
  // it too.
  kGroupWritable,
  // An account the rule does not allow owns it or can write it, or it has
  // no access list (Windows).
  kUntrusted,
  // Nothing exists at the path. For the checks that walk the directories
  // above a file: the file is missing, and every directory the lookup went
  // through is trusted (so only an administrator can put a file there).
  kMissing,
  // The owner, mode or access list could not be read.
  kUnknown,
};

struct DirectoryCheck {
  DirectoryTrust trust = DirectoryTrust::kTrusted;
  // For kGroupWritable and kUntrusted, what allows the writing, e.g. "it
  // belongs to uid 1000, not to root" or "every account can write to it
  // (mode 0777)"; when a directory above a file is the cause, the reason
  // names it ("the directory /opt above it belongs to uid 1000, ...").
  // For kUnknown, the failed operation and the system's reason. Empty
  // otherwise.
  std::string reason;
  // For kGroupWritable and kUntrusted, how to fix it, naming the path to
  // change, e.g. "chmod o-w /srv/kavo". Empty otherwise.
  std::string fix;
};

// Examines the directory at `path` (UTF-8) itself, under the rule that
// `elevated` selects.
// POSIX: symbolic links are followed, so the directory that is used is the
// one examined; access lists are not examined, only owner and mode bits.
// Windows, not elevated: the access list of the object a path with links
// leads to. Windows, elevated: the object at `path` itself, opened without
// following a reparse point; a reparse point (a link or junction) is
// kUntrusted, since the check cannot vouch for where it leads.
//
// Thread safety: safe to call from any thread.
[[nodiscard]] DirectoryCheck CheckDirectory(const std::string& path,
                                            bool elevated);

// As CheckDirectory, for a file that the service keeps in a directory it has
// already checked (the store's files). Only the file itself is examined. A
// path through a file where a directory should be is kMissing: nothing is
// there, and whoever opens it reports that.
//
// Thread safety: safe to call from any thread.
[[nodiscard]] DirectoryCheck CheckFile(const std::string& path, bool elevated);

// What a file found by CheckFileAndDirectoriesAbove is used for.
enum class FileUse {
  // Read (the CA file).
  kRead,
  // Run (the tunnel program). Windows: the program's own directory is
  // searched first for the libraries it loads, so whoever may add a file
  // there decides what runs too; that directory is judged by the whole
  // rule, not only by what lets its entries be replaced.
  kRun,
};

// Elevated: whether only administrators control the file at `path`, which
// the service reads or runs by name each time it needs it. The file itself
// is judged as CheckFile judges it, and so is every directory the name is
// looked up through, up to the root (including the directories that
// symbolic links lead through, on POSIX): whoever can change a directory on
// the way can rename the file away and put another in its place.
//   POSIX: each such directory is owned by root and neither group- nor
//   other-writable; a sticky directory that others can write (/tmp) passes
//   when root owns both it and the entry looked up in it, since the sticky
//   bit then keeps everyone else from removing or renaming that entry.
//   Windows: the path is made full (GetFullPathNameW); the file and, for
//   kRun, its own directory are judged by the whole rule; the directories
//   above by the rights that replace an entry (delete a child, delete or
//   rename the directory itself, change its access list or owner) and by
//   their owner. A reparse point anywhere on the way is kUntrusted.
// A missing file is kMissing when the directory it would be in passes.
// Not elevated: kTrusted without looking (the file's own account decides
// what it names; nothing is examined).
// REQUIRES: `path` is not empty.
//
// Thread safety: safe to call from any thread.
[[nodiscard]] DirectoryCheck CheckFileAndDirectoriesAbove(
    const std::string& path, FileUse use, bool elevated);

// The file that starting the program `name` would run, as platform/process.h
// starts it. POSIX: a name with a slash is that file; a bare name is looked
// up through PATH as execvp does (an unset PATH is "/bin:/usr/bin", an empty
// element the working directory), and the first candidate that exists
// is the result; when none exists, the first candidate. Windows: `name`
// with ".exe" appended when its file name has no extension.
// `searched_before` (may be null) receives the candidates that come before
// the result: elevated, each of them must be checked as well, because a
// file planted there would run in its place next time.
//
// Thread safety: safe to call from any thread that does not change PATH.
[[nodiscard]] std::string ProgramThatWouldRun(
    const std::string& name, std::vector<std::string>* searched_before);

// The decisions themselves, from what the system reports, so that tests can
// feed them any owner, mode or access list.
#ifdef _WIN32
// Which rights of an allow entry make its SID a writer of the object.
enum class RightsThatCount {
  // Every right that writes, deletes, renames or takes over the object: for
  // what is used itself (the working directory, db/, a file).
  kAnyWrite,
  // Those that replace what the object holds or the object itself: delete
  // a child, delete or rename the object, change its access list or owner.
  // For the directories above a file: adding new names there (which every
  // user may do at the root of a drive) does not replace the file.
  kReplace,
};

// Judges the security descriptor `descriptor` (a PSECURITY_DESCRIPTOR with
// at least the owner and the DACL) of the object at `path` (UTF-8, named in
// the texts), as CheckDirectory does under the rule `elevated` selects.
// `self_sid` (a PSID, may be null) is this process's user, named "this
// user" in the texts; `is_directory` picks the fix's inheritance flags.
// Not elevated, `rights` is ignored: today's broad-account rule.
[[nodiscard]] DirectoryCheck JudgeSecurityDescriptor(
    const std::string& path, const void* descriptor, const void* self_sid,
    bool is_directory, RightsThatCount rights, bool elevated);
#else
// Judges an object at `path` (named in the texts) with `owner`, `group` and
// `mode` (as stat reports them) for a process whose effective user is
// `self`, as CheckDirectory does under the rule `elevated` selects.
[[nodiscard]] DirectoryCheck JudgeOwnerAndMode(const std::string& path,
                                               unsigned owner, unsigned group,
                                               unsigned mode, unsigned self,
                                               bool elevated);
#endif

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_DIR_TRUST_H_
