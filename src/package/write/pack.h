// The packaging step: a firmware package appended to a bare program file.
#ifndef KAVRO_PACKAGE_WRITE_PACK_H_
#define KAVRO_PACKAGE_WRITE_PACK_H_

#include <string>

namespace kavro {

struct PackRequest {
  std::string description;  // model, " V", version and a comma, at most 39 characters
  std::string loader;       // path of the flash loader, S-record text
  std::string flash;        // path of the flash code, S-record text
  std::string output;       // path of the program file to write
  std::string program;      // path of the program file as the linker wrote it
};

/// Writes |request.output|: the bare program, the 48-byte package header, the
/// loader and the flash code, executable, through a temporary file in the
/// output's folder that is renamed into place, so that a reader never sees a
/// half-written program; a regular file of the caller's that it replaces
/// keeps its mode and group. Returns an empty text on success. Otherwise returns
/// why and writes nothing: a description that is too long, holds anything but
/// printable ASCII or has not the form "MODEL Vd.dd," (DescriptionHasPackageForm);
/// an output that is the same file as one of the inputs, or that is not a
/// regular file (a device, a FIFO, a socket, a folder, a symbolic link to
/// none of those: a link to a regular file has its target replaced and stays
/// itself); a link on the way to the output that the kernel's strict rule on
/// links would not follow (another user's link in a sticky folder that
/// everyone may write), whatever this machine's setting; a loader above
/// 10000 bytes; an image that is not S-record text with correct checksums and
/// a closing record; a program that already carries bytes behind its
/// executable image (a package packed before) or ends before it; a package
/// too large for the reader's 32-bit offsets; a file that cannot be read or
/// written.
std::string Pack(const PackRequest& request);

/// The warning for a maker who packs onto |program| when it is linked
/// dynamically: a packed file made on it runs only where the shared
/// libraries it was linked against are installed. Empty for a statically
/// linked program and for a file that cannot be read (Pack says why).
std::string DynamicProgramWarning(const std::string& program);

}  // namespace kavro

#endif  // KAVRO_PACKAGE_WRITE_PACK_H_
