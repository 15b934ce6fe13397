// Package bridgeproto speaks the line protocol of the coding-assistant
// scripts (the Claude bridge and the Pi adapter) as far as the agent itself
// writes and reads it: one JSON object per line on the script's standard
// input (a start line, then replies) and on its standard output (the events
// of a turn).
//
//   line_reader.h  joins raw output pieces into whole JSON lines
//   events.h       the typed output events and the reply they add up to
//   replies.h      the answer and permission lines written back
//   start.h        the start lines of agent-started turns
//
// Lines are built and read here; moving them in and out of the process is
// the exec service's business. Depends only on pkg/base.
#pragma once

#include "agent/internal/bridgeproto/events.h"
#include "agent/internal/bridgeproto/line_reader.h"
#include "agent/internal/bridgeproto/replies.h"
#include "agent/internal/bridgeproto/start.h"
