// The utility frame: everything the three programs share around their
// commands. Include this one header in a program.
#pragma once

#include "frame/command_line.h"
#include "frame/exchange_file.h"
#include "frame/host_files.h"
#include "frame/host_records.h"
#include "frame/messages.h"
#include "frame/run_sequence.h"
#include "frame/run_state.h"
#include "text/text.h"
