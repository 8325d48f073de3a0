// Who may open a device, in words the user can act on: the owner and group
// by name, the mode as ls shows it, and whether a device is this program's
// own terminal.
#ifndef KAVRO_PLATFORM_SERIAL_TTY_DEVICE_ACCESS_H_
#define KAVRO_PLATFORM_SERIAL_TTY_DEVICE_ACCESS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace kavro {

/// |path| with every link resolved (a by-id name, a test's link to a pty),
/// so that a hint names the device whose mode it shows; |path| itself when it
/// cannot be resolved.
std::string ResolvedPath(const std::string& path);

/// The name of group |gid| as |group_file| (/etc/group) gives it, or the
/// number when it names none. The file is read directly, so the look-up needs
/// no name service module: the program is linked statically.
std::string GroupNameOf(gid_t gid, const std::string& group_file = "/etc/group");

/// The name of user |uid| as |passwd_file| (/etc/passwd) gives it, or the
/// number.
std::string UserNameOf(uid_t uid, const std::string& passwd_file = "/etc/passwd");

/// The file type and permission bits as ls shows them: "crw-rw----".
std::string ModeText(mode_t mode);

/// True when the process has |gid| as its effective or a supplementary group.
bool ProcessInGroup(gid_t gid);

/// What the user can do about |device| (whose stat is |st|) refusing to open
/// for reading and writing. A group to join is named only when that group
/// may read and write the device; otherwise the hint says who may, with the
/// device's mode, owner and group.
std::string PermissionHint(const std::string& device, const struct stat& st);

/// How this program already uses the terminal device |rdev|: "standard input",
/// "standard output, standard error", "its controlling terminal"; empty when
/// the device is none of them. /dev/tty itself always counts.
std::string OwnTerminalUse(dev_t rdev);

}  // namespace kavro

#endif  // KAVRO_PLATFORM_SERIAL_TTY_DEVICE_ACCESS_H_
