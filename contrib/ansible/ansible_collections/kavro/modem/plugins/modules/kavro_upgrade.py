#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 The kavro-upgrade developers. All rights reserved.

# Runs a packed kavro-upgrade on the managed host without a person at the
# keyboard and turns its JSON report into Ansible's changed, ok and failed.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: kavro_upgrade
short_description: Upgrade the firmware of a KAVRO voice modem
version_added: "2.0.0"
description:
  - Runs a packed C(kavro-upgrade) program (the utility with the firmware
    appended by C(kavro-pack)) on the managed host with C(--yes --json), and
    reports what its JSON report says.
  - In check mode it runs C(--check --json) instead, which checks the
    package, finds and identifies the modem and ends before anything is
    written or sent for the upload. Nothing is flashed.
  - The modem is upgraded (or, in check mode, would be) when the program ends
    with status 0; the module reports I(changed) then. Status 6 (the modem
    already has this version) is I(ok) and not changed. Every other status
    fails with the outcome's message.
  - Each run works in a temporary folder of its own on the managed host,
    C(kavro-run-XXXXXX) in the host's temporary folder (C(TMPDIR), or
    C(/tmp)), which the module removes when the run ends. Only a failed run
    that left its serial trace there keeps the folder, with the trace alone
    in it; I(trace) names it. The module never removes it later; it goes when
    you remove it, or with the host's clean-up of its temporary folder
    (systemd-tmpfiles removes what was not used for 10 days in C(/tmp) on
    Debian).
options:
  program:
    description:
      - Absolute path of the packed C(kavro-upgrade) program on the managed
        host. A relative path is refused, since the module runs the program
        from its run folder, where it would name another file (or, without a
        slash, a program found on C(PATH)); C(~) is expanded.
      - With I(package), the installed C(kavro-upgrade) that reads it;
        C(/usr/bin/kavro-upgrade) (the Debian package's) unless given.
      - One of I(program) and I(package) is required.
    type: path
  package:
    description:
      - Absolute path of a packed program on the managed host whose firmware
        the installed C(kavro-upgrade) flashes (C(--package)), reading it
        without running it and checking its signature against the host's
        trusted keys (C(man kavro-upgrade), SIGNED PACKAGES).
      - The module copies it, and its signature where there is one, side by
        side into its own run folder, so the file checked and flashed is the
        one this task named, wherever the signature was kept.
    type: path
  signature:
    description:
      - Absolute path of the package's C(minisign) signature on the managed
        host. Without it, I(package) with C(.minisig) added is taken where it
        exists; a signature named here that does not exist fails the task.
    type: path
  require_signature:
    description:
      - Refuse an unsigned package (C(--require-signature)); the run then ends
        with status 111 (signature_missing) before any port is opened. A
        signature that does not verify always fails the task (status 110).
    type: bool
    default: false
  port:
    description:
      - The modem's port, a device path (such as a C(/dev/serial/by-id/) name)
        or an C(rfc2217://HOST:PORT) name of a port on a serial server. It
        becomes COM 1 and is used without a search; COM 2 to COM 4 are left
        out.
      - An empty text is refused.
      - Without it, the program searches COM 1 to COM 4 as the managed
        host's C(KAVRO_COM1) to C(KAVRO_COM4) environment (or C(/dev/ttyS0)
        to C(/dev/ttyS3)) names them.
    type: str
  force:
    description:
      - Offer the upload also when the modem already has the package's
        version (C(--force)); such a modem is then upgraded again and
        reported as changed.
    type: bool
    default: false
  allow_older:
    description:
      - Upload a package whose firmware is older than the modem's
        (C(--allow-older)). Without it such a run fails with status 113
        (older_package) before the download, and check mode fails the same
        way; the versions compare as numbers (1.9 is older than 1.10).
    type: bool
    default: false
  timeout:
    description:
      - Seconds the run may take. A run still going then is stopped with
        SIGTERM (the program cleans up and says whether the modem waits in
        its download mode) and the task fails; stopped in the middle of the
        upload it is also I(changed), and I(msg) says that the modem waits
        in its download mode. The delivered firmware takes
        about two minutes at the modem's line rate.
    type: int
    default: 600
notes:
  - Supports check mode.
  - Status 114 (version_unconfirmed), a modem that after the upload and its
    ROM check names another version than the package's, fails the task and
    reports it as changed, since the modem was flashed.
  - The program's own log (its screens as plain lines) is returned in
    I(stderr_lines).
  - With I(package), the report's C(signature) tells the key id, the trusted
    comment and whether the signature verified; I(msg) gives the reason of a
    signature that failed.
author:
  - kavro-upgrade maintainers
'''

EXAMPLES = r'''
- name: Upgrade the modem on a USB serial adapter
  kavro.modem.kavro_upgrade:
    program: /opt/kavro/kavro-upgrade-560
    port: /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0

- name: Upgrade a modem behind a serial server, allowing ten minutes
  kavro.modem.kavro_upgrade:
    program: /opt/kavro/kavro-upgrade-560
    port: rfc2217://10.0.4.17:7001
    timeout: 600

- name: Flash a signed package with the installed program, signatures required
  kavro.modem.kavro_upgrade:
    package: /srv/firmware/kavro-upgrade-560
    signature: /srv/firmware/signatures/kavro-upgrade-560.minisig
    require_signature: true
    port: /dev/ttyUSB0

- name: Upgrade every modem of a rack, one after another
  kavro.modem.kavro_upgrade:
    program: "{{ kavro_program }}"
    port: "{{ item }}"
  loop: "{{ kavro_ports }}"
'''

RETURN = r'''
status:
  description: The program's exit status, its outcome (0 success, 6 already upgraded, ...).
  returned: always
  type: int
  sample: 0
message:
  description:
    - The outcome's message as the report gives it; after status 13, with the
      reason the port could not be opened behind it (the program that holds
      it, with its pid and user).
  returned: always
  type: str
  sample: Firmware upload to Modem completed succesfully
report:
  description:
    - >-
      The program's whole JSON report, as C(man kavro-upgrade) describes it
      under JSON REPORT; the port and its rate, the modem's answer, model and
      version, the package's description, version and SHA-256 of each image,
      the bytes sent of each image, the time of each phase and the ports the
      search passed over.
  returned: when the program gave one
  type: dict
  sample: {"schema": 1, "status": 0, "port": {"com": 1, "device": "/dev/ttyUSB0"}}
trace:
  description:
    - The file on the managed host that holds the serial dialogue of a failed run (or
      of every run, when the managed host's environment sets C(KAVRO_TRACE); a
      relative name there is taken from the folder the module was started in).
  returned: when the run left one
  type: str
  sample: /tmp/kavro-run-x1y2z3/kavro-trace-20261220-191500-4711.log
cmd:
  description: The command that was run.
  returned: always
  type: list
  elements: str
stderr:
  description: The program's log and its lines on standard error.
  returned: always
  type: str
'''

import errno
import glob
import os
import shutil
import stat
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kavro.modem.plugins.module_utils.kavro_program import (
    checked_program, parse_report, run_program)

# The statuses the module tells apart; every other one is a failure.
STATUS_UPGRADED = 0
STATUS_ALREADY_UPGRADED = 6
# Flashed, but the modem does not name the new version: failed and changed.
STATUS_VERSION_UNCONFIRMED = 114
# The Debian package's program, which reads a package it does not run.
INSTALLED_PROGRAM = '/usr/bin/kavro-upgrade'


# The last line of a run stopped while the modem takes the firmware.
DOWNLOAD_MODE_LINE = 'The modem waits in its download mode: turn off Modem before trying again.'

# As many links as the kernel follows in one name.
MAX_LINKS = 40


def open_named_file(path):
    """Opens path for reading as kavro-upgrade opens a name from outside: a
    symbolic link is followed only where the kernel's strict rule on links
    would follow it (the link is the caller's, or its folder is not a sticky
    folder that everyone may write, or the link is that folder's owner's),
    whatever this machine's setting, and a FIFO or device never blocks the
    open. Gives the descriptor; raises OSError."""
    parts = [part for part in path.split('/') if part]
    fd = os.open('/' if path.startswith('/') else '.', os.O_PATH | os.O_DIRECTORY)
    links = 0
    try:
        while parts:
            part = parts.pop(0)
            if part == '.' and parts:
                continue
            st = os.lstat(part, dir_fd=fd)
            if stat.S_ISLNK(st.st_mode):
                folder = os.fstat(fd)
                shared = folder.st_mode & stat.S_ISVTX and folder.st_mode & stat.S_IWOTH
                if shared and st.st_uid != os.geteuid() and st.st_uid != folder.st_uid:
                    raise OSError(errno.EACCES, 'a symbolic link of user %d in a sticky folder '
                                  'that everyone may write: not followed' % st.st_uid, path)
                links += 1
                if links > MAX_LINKS:
                    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)
                target = os.readlink(part, dir_fd=fd)
                parts = [piece for piece in target.split('/') if piece] + parts
                if target.startswith('/'):
                    os.close(fd)
                    fd = os.open('/', os.O_PATH | os.O_DIRECTORY)
                if not parts:
                    parts = ['.']
                continue
            if not parts:
                return os.open(part, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=fd)
            following = os.open(part, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd = following
        return os.open('.', os.O_RDONLY | os.O_NONBLOCK, dir_fd=fd)
    finally:
        os.close(fd)


def copy_package(module, work, package, signature):
    """Copies the package, and its signature where there is one, side by side
    into the run folder; gives the copy's path, or the task fails."""
    def refuse(msg):
        shutil.rmtree(work, ignore_errors=True)
        module.fail_json(msg=msg, status=None, cmd=[])
    for name, path in (('package', package), ('signature', signature)):
        if path is not None and not os.path.isabs(path):
            refuse('%s must be an absolute path on the managed host, not %r' % (name, path))
    if signature is None and os.path.lexists(package + '.minisig'):
        signature = package + '.minisig'
    copy = os.path.join(work, os.path.basename(os.path.normpath(package)))
    try:
        # Regular files only, and links only as the program follows them: it
        # refuses anything else too, and a FIFO must not hang the task.
        for source, target in ((package, copy), (signature, copy + '.minisig')):
            if source is None:
                continue
            fd = open_named_file(source)
            with os.fdopen(fd, 'rb') as src:
                if not stat.S_ISREG(os.fstat(src.fileno()).st_mode):
                    refuse('%s is not a regular file' % source)
                with open(target, 'xb') as dst:
                    shutil.copyfileobj(src, dst)
    except OSError as error:
        refuse('cannot copy %s: %s' % (error.filename or package, error.strerror))
    return copy


def main():
    module = AnsibleModule(
        argument_spec=dict(
            program=dict(type='path'),
            package=dict(type='path'),
            signature=dict(type='path'),
            require_signature=dict(type='bool', default=False),
            port=dict(type='str'),
            force=dict(type='bool', default=False),
            allow_older=dict(type='bool', default=False),
            timeout=dict(type='int', default=600),
        ),
        required_one_of=[('program', 'package')],
        required_by={'signature': 'package'},
        supports_check_mode=True,
    )
    package = module.params['package']
    program = module.params['program'] or (INSTALLED_PROGRAM if package else None)
    program = checked_program(module, program)
    port = module.params['port']
    if port is not None and not port.strip():
        # An empty port must not become the automatic search of every port.
        module.fail_json(msg="port must name the modem's port (a device path or an "
                             "rfc2217:// name), not an empty text", status=None, cmd=[])
    timeout = module.params['timeout']

    if timeout <= 0:
        module.fail_json(msg='timeout must be a positive number of seconds', status=None, cmd=[])

    # The arguments go to the program as a list: no shell ever reads them.
    cmd = [program, '--json', '--check' if module.check_mode else '--yes']
    if module.params['force']:
        cmd.append('--force')
    if module.params['allow_older']:
        cmd.append('--allow-older')
    if module.params['require_signature']:
        cmd.append('--require-signature')
    env = dict(os.environ)
    # The program runs in the run folder: a relative KAVRO_TRACE is taken
    # from where the module was started, so that the trace stays there.
    trace_setting = env.get('KAVRO_TRACE')
    if trace_setting and not os.path.isabs(trace_setting):
        env['KAVRO_TRACE'] = os.path.abspath(trace_setting)
    if port:
        env['KAVRO_COM1'] = port
        for com in (2, 3, 4):
            env['KAVRO_COM%d' % com] = 'none'
        cmd += ['--com', '1']

    work = tempfile.mkdtemp(prefix='kavro-run-')
    copies = []
    if package:
        copy = copy_package(module, work, package, module.params['signature'])
        copies = [copy, copy + '.minisig']
        cmd += ['--package', copy]
    try:
        status, out, err, timed_out = run_program(cmd, env, work, timeout)
    except OSError as error:
        shutil.rmtree(work, ignore_errors=True)
        module.fail_json(msg='cannot run %s: %s' % (program, error), status=None, cmd=cmd)
    # The copies go at once: a failed run's folder keeps its trace alone.
    for path in copies:
        if os.path.lexists(path):
            os.unlink(path)

    stderr = err.decode('utf-8', 'replace')
    result = dict(cmd=cmd, status=status, stderr=stderr, changed=False)
    report = parse_report(out)
    if report is not None:
        result['report'] = report
        result['message'] = report.get('message', '')
        port_report = report.get('port')
        failure = port_report.get('failure') if isinstance(port_report, dict) else None
        if failure:
            result['message'] += ': ' + failure
        signature = report.get('signature')
        if isinstance(signature, dict) and not signature.get('verified') and signature.get('reason'):
            result['message'] += ': %s%s' % (
                'key %s: ' % signature['key_id'] if signature.get('key_id') else '',
                signature['reason'])
    else:
        result['message'] = 'the program gave no report'
    # A failed run's trace is kept, in its folder; everything else goes. The
    # report names the trace; a run that could give no report (a crash) may
    # still have left one.
    trace = report.get('trace') if report is not None else None
    traces = [os.path.join(work, trace)] if trace else glob.glob(
        os.path.join(work, 'kavro-trace-*.log'))
    failed = status not in (STATUS_UPGRADED, STATUS_ALREADY_UPGRADED) or timed_out
    kept = [path for path in traces if os.path.commonpath([work, path]) == work and
            os.path.isfile(path)]
    if failed and kept:
        result['trace'] = kept[0]
    else:
        if trace and os.path.isabs(trace):
            result['trace'] = trace  # KAVRO_TRACE named a file outside the folder
        shutil.rmtree(work, ignore_errors=True)

    # A run that ended in the middle of the upload has changed the modem:
    # it waits in its download mode until it is turned off.
    phases = report.get('phases') if report is not None else None
    in_download = status != STATUS_UPGRADED and (
        (isinstance(phases, list) and phases and isinstance(phases[-1], dict) and
         phases[-1].get('name') == 'download') or DOWNLOAD_MODE_LINE in stderr)
    if in_download:
        result['changed'] = True
        if DOWNLOAD_MODE_LINE not in result['message']:
            result['message'] += ' ' + DOWNLOAD_MODE_LINE
    if timed_out:
        result['msg'] = 'kavro-upgrade did not end within %d s: %s' % (timeout, result['message'])
        module.fail_json(**result)
    if status == STATUS_UPGRADED and report is not None:
        result['changed'] = True
        module.exit_json(msg=result['message'], **result)
    if status == STATUS_ALREADY_UPGRADED:
        module.exit_json(msg=result['message'], **result)
    result['msg'] = result['message'] or 'kavro-upgrade ended with status %s' % status
    if status == STATUS_VERSION_UNCONFIRMED:
        result['changed'] = True
    module.fail_json(**result)


if __name__ == '__main__':
    main()
