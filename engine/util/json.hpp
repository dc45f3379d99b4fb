#pragma once

// JSON for the whole program: the document model and strict reader (json_value.hpp), record readers
// (json_reader.hpp) and the writer (json_writer.hpp). Only the standard library is included here; the parser
// behind `parse` stays in json.cpp.

#include "engine/util/json_reader.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/json_writer.hpp"
