// What the command line asks of a run, apart from the run it asks it of.
#ifndef KAVRO_RUN_UPGRADE_OPTIONS_H_
#define KAVRO_RUN_UPGRADE_OPTIONS_H_

namespace kavro {

/// What the command line asks of the run beyond the questions at the keyboard.
/// All clear: the run asks every question, as at the keyboard.
struct UpgradeOptions {
  bool yes = false;                // Y to both proceed questions and to the upload question
  int com = 0;                     // 1 to 4: that COM port, as "S" and its digit would; 0: ask
  bool force = false;              // offer the upload also when the modem has this version (/O)
  bool check = false;              // end where the upload question would be asked, with 0
  bool require_signature = false;  // an unsigned package ends the run (signature_missing)
  bool allow_older = false;        // an unattended run may upload an older package
};

}  // namespace kavro

#endif  // KAVRO_RUN_UPGRADE_OPTIONS_H_
