# -*- coding: utf-8 -*-
# Copyright 2026 The kavro-upgrade developers. All rights reserved.

# What the collection's modules share: the program they are given, checked
# as it will be run, and one run of it with a time limit.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import signal
import subprocess

# How long a stopped run may take to clean up and close its port.
STOP_GRACE_SECONDS = 15


def checked_program(module, program):
    """The program path as it will be run, or the task fails.

    A module runs the program from a folder of its own, not from the folder
    the task was started in, so a relative path would name another file at
    the check than at the run (or, without a slash, a program found on PATH).
    Only an absolute path is taken; ~ and $VARIABLES are expanded first (the
    option's type is path)."""
    if not program or not os.path.isabs(program):
        module.fail_json(msg='program must be an absolute path on the managed host, not %r: '
                             'the module runs it from a folder of its own' % program,
                         status=None, cmd=[])
    program = os.path.normpath(program)
    if not os.path.isfile(program) or not os.access(program, os.X_OK):
        module.fail_json(msg='%s is no program that can be run' % program, status=None, cmd=[])
    return program


def run_program(cmd, env, cwd, timeout):
    """Runs cmd to its end or its timeout; gives (status, stdout, stderr, timed_out).

    The arguments go to the program as a list: no shell ever reads them."""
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


def parse_report(out):
    """The program's JSON report from its standard output, or None."""
    try:
        report = json.loads(out.decode('utf-8', 'replace'))
    except ValueError:
        return None
    return report if isinstance(report, dict) else None
