// Shared declarations of the fortress engine, one header per concern:
//
//   record_tables.h      the field tables of the two records (the settings and an engram's record)
//   memory_buffers.h     the buffer table of the fortress memory
//   call_settings.h      the settings one call reads, typed
//   pressure_settings.h  the pressure operators' settings as the memory's
//   method_table.h       the memory's method table and what each method's body reads
//   memory.h             one memory for one call
//   memory_operations.h  what each source file contributes to the module
//   block_reading.h      the war engine block and its reading for one call
//
// Every list of fields, settings or buffers is written once, in a table; records, registration,
// the copied settings and the typed accessors are generated from it.
#pragma once

#include "fortress_engine/block_reading.h"
#include "fortress_engine/call_settings.h"
#include "fortress_engine/memory.h"
#include "fortress_engine/memory_buffers.h"
#include "fortress_engine/memory_operations.h"
#include "fortress_engine/method_table.h"
#include "fortress_engine/pressure_settings.h"
#include "fortress_engine/record_tables.h"
