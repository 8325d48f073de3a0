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
  - Each run works in a temporary folder of its own on the managed host. A
    failed run's serial trace stays there; I(trace) names it.
options:
  program:
    description:
      - Path of the packed C(kavro-upgrade) program on the managed host.
    type: path
    required: true
  port:
    description:
      - The modem's port, a device path (such as a C(/dev/serial/by-id/) name)
        or an C(rfc2217://HOST:PORT) name of a port on a serial server. It
        becomes COM 1 and is used without a search; COM 2 to COM 4 are left
        out.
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
  timeout:
    description:
      - Seconds the run may take. A run still going then is stopped with
        SIGTERM (the program cleans up and says whether the modem waits in
        its download mode) and the task fails. The delivered firmware takes
        about two minutes at the modem's line rate.
    type: int
    default: 600
notes:
  - Supports check mode.
  - The program's own log (its screens as plain lines) is returned in
    I(stderr_lines).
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
  description: The outcome's message as the report gives it.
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
      of every run, when the managed host's environment sets C(KAVRO_TRACE)).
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

import json
import os
import shutil
import signal
import subprocess
import tempfile

from ansible.module_utils.basic import AnsibleModule

# The statuses the module tells apart; every other one is a failure.
STATUS_UPGRADED = 0
STATUS_ALREADY_UPGRADED = 6
# How long a stopped run may take to clean up and close its port.
STOP_GRACE_SECONDS = 15


def run_program(cmd, env, cwd, timeout):
    """Runs cmd to its end or its timeout; gives (status, stdout, stderr, timed_out)."""
    process = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = process.communicate(timeout=timeout)
        return process.returncode, out, err, False
    except subprocess.TimeoutExpired:
        # SIGTERM lets the program write its last lines and close the port.
        process.send_signal(signal.SIGTERM)
        try:
            out, err = process.communicate(timeout=STOP_GRACE_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            out, err = process.communicate()
        return process.returncode, out, err, True


def main():
    module = AnsibleModule(
        argument_spec=dict(
            program=dict(type='path', required=True),
            port=dict(type='str'),
            force=dict(type='bool', default=False),
            timeout=dict(type='int', default=600),
        ),
        supports_check_mode=True,
    )
    program = module.params['program']
    port = module.params['port']
    timeout = module.params['timeout']

    if not os.path.isfile(program) or not os.access(program, os.X_OK):
        module.fail_json(msg='%s is no program that can be run' % program, status=None, cmd=[])
    if timeout <= 0:
        module.fail_json(msg='timeout must be a positive number of seconds', status=None, cmd=[])

    # The arguments go to the program as a list: no shell ever reads them.
    cmd = [program, '--json', '--check' if module.check_mode else '--yes']
    if module.params['force']:
        cmd.append('--force')
    env = dict(os.environ)
    if port:
        env['KAVRO_COM1'] = port
        for com in (2, 3, 4):
            env['KAVRO_COM%d' % com] = 'none'
        cmd += ['--com', '1']

    work = tempfile.mkdtemp(prefix='kavro-run-')
    try:
        status, out, err, timed_out = run_program(cmd, env, work, timeout)
    except OSError as error:
        shutil.rmtree(work, ignore_errors=True)
        module.fail_json(msg='cannot run %s: %s' % (program, error), status=None, cmd=cmd)

    stdout = out.decode('utf-8', 'replace')
    stderr = err.decode('utf-8', 'replace')
    result = dict(cmd=cmd, status=status, stderr=stderr, changed=False)
    try:
        report = json.loads(stdout)
    except ValueError:
        report = None
    if isinstance(report, dict):
        result['report'] = report
        result['message'] = report.get('message', '')
    else:
        result['message'] = 'the program gave no report'
    trace = report.get('trace') if isinstance(report, dict) else None
    if trace:
        result['trace'] = os.path.join(work, trace)
    else:
        shutil.rmtree(work, ignore_errors=True)

    if timed_out:
        result['msg'] = 'kavro-upgrade did not end within %d s: %s' % (timeout, result['message'])
        module.fail_json(**result)
    if status == STATUS_UPGRADED and report is not None:
        result['changed'] = True
        module.exit_json(msg=result['message'], **result)
    if status == STATUS_ALREADY_UPGRADED:
        module.exit_json(msg=result['message'], **result)
    result['msg'] = result['message'] or 'kavro-upgrade ended with status %s' % status
    module.fail_json(**result)


if __name__ == '__main__':
    main()
