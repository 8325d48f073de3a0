#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 The kavro-upgrade developers. All rights reserved.

# The serial devices of the managed host and what its COM ports lead to, as
# kavro-upgrade --list-ports --json tells them: the inventory a fleet's
# admin needs before an upgrade. Changes nothing.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: kavro_ports_info
short_description: List the serial devices and COM ports of a host for kavro-upgrade
version_added: "2.0.0"
description:
  - Runs C(kavro-upgrade --list-ports --json) on the managed host and returns
    its listing; every serial device of the host, who holds it, the COM port
    that names it, and what each of COM 1 to COM 4 is set to and leads to.
  - The program opens no device, so no modem's line is touched; the module
    never reports I(changed) and runs the same in check mode.
  - The COM ports are the managed host's C(KAVRO_COM1) to C(KAVRO_COM4)
    environment (or C(/dev/ttyS0) to C(/dev/ttyS3)), as a run of
    M(kavro.modem.kavro_upgrade) without I(port) would search them; set them
    with the task's C(environment) keyword.
options:
  program:
    description:
      - Absolute path of a C(kavro-upgrade) program on the managed host, packed
        or bare. A relative path is refused.
    type: path
    required: true
  timeout:
    description:
      - Seconds the listing may take before it is stopped and the task fails.
    type: int
    default: 60
notes:
  - Supports check mode; nothing is changed in either mode.
  - Where the remote user may not see other users' processes, a device's
    I(holders_hidden) is true and its holders may be incomplete.
author:
  - kavro-upgrade maintainers
'''

EXAMPLES = r'''
- name: Find the serial devices of every rack
  kavro.modem.kavro_ports_info:
    program: /opt/kavro/kavro-upgrade-560
  register: ports

- name: Show the adapters that no COM port names yet
  ansible.builtin.debug:
    msg: "{{ ports.devices | selectattr('coms', 'equalto', []) | map(attribute='path') | list }}"
'''

RETURN = r'''
devices:
  description:
    - Every serial device of the host that the kernel has a device behind, sorted by
      name, as C(man kavro-upgrade) describes under JSON REPORT; each with I(name),
      I(path), I(by_id), I(by_path), I(driver), I(uart_type), I(io_port), I(usb),
      I(holders), I(holders_hidden) and I(coms).
  returned: success
  type: list
  elements: dict
  sample: [{"name": "ttyUSB0", "path": "/dev/ttyUSB0", "driver": "ftdi_sio", "holders": null, "coms": [1]}]
com_ports:
  description:
    - COM 1 to COM 4, each with I(com), I(setting), I(device), I(resolved), I(kind),
      I(searched), I(reason) and I(holders_hidden).
  returned: success
  type: list
  elements: dict
  sample: [{"com": 1, "setting": "KAVRO_COM1", "device": "/dev/ttyUSB0", "kind": "character_device", "searched": true}]
report:
  description: The program's whole JSON report.
  returned: when the program gave one
  type: dict
cmd:
  description: The command that was run.
  returned: always
  type: list
  elements: str
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.kavro.modem.plugins.module_utils.kavro_program import (
    checked_program, parse_report, run_program)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            program=dict(type='path', required=True),
            timeout=dict(type='int', default=60),
        ),
        supports_check_mode=True,
    )
    program = checked_program(module, module.params['program'])
    timeout = module.params['timeout']
    if timeout <= 0:
        module.fail_json(msg='timeout must be a positive number of seconds', status=None, cmd=[])

    cmd = [program, '--list-ports', '--json']
    try:
        # The listing writes no file; the root folder is one every user may
        # be in, so the working folder of the task cannot matter.
        status, out, err, timed_out = run_program(cmd, dict(os.environ), '/', timeout)
    except OSError as error:
        module.fail_json(msg='cannot run %s: %s' % (program, error), status=None, cmd=cmd)

    result = dict(cmd=cmd, status=status, changed=False, stderr=err.decode('utf-8', 'replace'))
    report = parse_report(out)
    if report is not None:
        result['report'] = report
    if timed_out:
        module.fail_json(msg='kavro-upgrade --list-ports did not end within %d s' % timeout, **result)
    if status != 0 or report is None or not isinstance(report.get('devices'), list):
        message = report.get('message') if report else None
        module.fail_json(msg=message or 'kavro-upgrade --list-ports ended with status %s and no '
                                        'listing' % status, **result)
    module.exit_json(devices=report['devices'], com_ports=report.get('com_ports', []), **result)


if __name__ == '__main__':
    main()
