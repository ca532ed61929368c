// Observing scripts in the window: Load (the shared chooser, *.vks), the
// check before Start (a refusal is a notice and nothing runs), and the run
// as the program's one operation ("running a script"), each step of the
// runner taken from the deferred-operation loop while the windows stay
// live. Pause holds the run after the current frame; Abort ends the
// exposure in progress as Abort does (earlier files kept, the current one
// not written). No notice waits for a click during the run but the last,
// when a line failed.
#pragma once

#include <string>

struct script_popup_objects;

// The window, made on first use; null before the application object.
script_popup_objects* script_window_form();
// "Script...": shows it beside the main window.
void show_script_window();

// Loads the script at `path`: its lines in the list, the check's verdict
// (or the plan's summary) in the progress line. False when it cannot be
// read.
bool script_window_load(const std::string& path);
// The chooser's callback for Load.
int load_script_gfm_proc(struct gfm_popup_objects* chooser, const char* directory,
                         const char* file);

// The buttons. Start checks the script again and queues the run (or goes
// on after a pause); Pause and Abort only ask, the run acts on them.
void script_load_callback();
void script_start_callback();
void script_pause_callback();
void script_abort_callback();

// The deferred operation: runs the script until it ends or pauses (and
// waits in an event loop of its own while paused); clears next_func_ptr.
int run_script();

// What the window shows of the run, for tests.
bool script_window_running(); // started and not ended (paused included)
bool script_window_paused();
