// Application download: a board's program from a linker load file (.lod).
//
// Every refusal leaves one log line, "<code's text>: <file>: <why>": a
// file that does not open (7, with the system's reason), one for another
// board (8), and a damaged file (9: no "_START" line, no "_END" line, a word
// that is not a hexadecimal number, a memory space other than P, X or Y,
// with the number of the line at fault). A damaged file sends nothing,
// since every block is read once before the first word goes out.
#pragma once

#include "dsp.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>

// Downloads the file to the board; words go out one WRM at a time, with a
// log line every 1024 words and at the end.
int dsp_download(DSP_ATTR* dsp, int board, const char* filename);

// Lines are read in pieces of at most 79 characters (and the NUL).
inline constexpr std::size_t DSP_LINE_SIZE = 80;

// Words written so far and the file's total, after every word.
using dsp_download_progress = std::function<void(long written, long total)>;

// As dsp_download above, reporting progress to `progress` instead of the
// log (where a line goes every 1024 words and at the end).
int dsp_download(DSP_ATTR* dsp, int board, const char* filename,
                 const dsp_download_progress& progress);
// The same on a file opened by the caller; `name` is used in log lines.
int dsp_download_stream(DSP_ATTR* dsp, int board, std::FILE* fp, const char* name,
                        const dsp_download_progress& progress = {});
// Reads the first line: 2 for "_START T", 3 for "_START U", else -1.
int dsp_get_download_type(std::FILE* fp);
// One line, or a piece of 79 characters of a longer one, NUL-terminated and
// keeping its line feed; the length, or -1 at end of file.
int dsp_read_line(std::FILE* fp, std::span<char, DSP_LINE_SIZE> line);
// A "_DATA %c %x" line: the space letter and the start address.
bool dsp_parse_data_line(const char* line, char& letter, std::uint32_t& address);
// Writes the words of one block from the stream (up to the next keyword
// line, put back for the caller). 1 when a write failed, 0 when all went
// well, -1 with code 9 when the block does not read (its words up to the
// fault have been written) or the space letter is not P, X or Y.
int dsp_process_data(DSP_ATTR* dsp, std::FILE* fp, int board, int space, int address);
