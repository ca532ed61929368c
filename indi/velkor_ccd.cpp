#include "velkor_ccd.h"

#include "save_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr char DEFAULT_CONTROLLER[] = "/dev/vediz0";
// The simulator's entry needs no configuration: the simulated controller,
// set up at connect with the setup's defaults.
constexpr char SIMULATED_CONTROLLER[] = "sim:0";
constexpr char SETUP_TAB[] = "Setup";
// How often the loop looks at the work of the worker thread.
constexpr uint32_t WORK_POLL_MS = 200;
constexpr int MAX_SIDE = 4096;
// The controller times an exposure in a 24-bit word of milliseconds.
constexpr long MAX_EXPOSURE_MS = 0xFFFFFF;
// The long hardware test spreads its words over 24 bits, one step each.
constexpr int MAX_TEST_WORDS = 16777000;
constexpr char BUSY_TEXT[] = "An exposure is running: abort it or wait for its image.";
constexpr char SETUP_BUSY_TEXT[] =
    "The setup is running: wait for its end or abort it (VELKOR_SETUP_ABORT).";

constexpr char TEMPERATURE_TAB[] = "Temperature";
constexpr double KELVIN_AT_ZERO_C = 273.15;
// The set point is reached when the reading is this close to it (K), unless
// CCD_TEMP_RAMP's threshold says more: the reading the set point is written
// as stands for a temperature within half a kelvin of it.
constexpr double SETPOINT_TOLERANCE_K = 0.5;

enum temp_setting_index { TEMP_CALIBRATION, TEMP_READ, TEMP_SETPOINT };
enum temp_limit_index { TEMP_LOW, TEMP_HIGH };

// The controller reads about 4 Mpixel/s (2048 x 2048 in a second, as the
// simulated one models it): a frame's read-out, which must end before the
// next fast exposure can follow.
constexpr double READOUT_PIXELS_PER_S = 2048.0 * 2048.0;

enum stat_index { STAT_MEDIAN, STAT_SIGMA, STAT_MIN, STAT_MAX, STAT_NSATPIX, STAT_FULL };

enum step_index { STEP_RESET, STEP_TEST, STEP_TIMING, STEP_CAMERA_ON, STEP_DIMENSIONS };
enum value_index { VALUE_APPLICATION, VALUE_COLUMNS, VALUE_ROWS, VALUE_TEST_WORDS };

std::string format_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// Whether two setups send the same to the controller.
bool same_setup(const camera_link::setup_request& a, const camera_link::setup_request& b) {
    return a.reset == b.reset && a.test == b.test && a.timing == b.timing &&
           a.camera_on == b.camera_on && a.size == b.size && a.long_test == b.long_test &&
           a.test_words == b.test_words && a.application == b.application && a.file == b.file &&
           a.columns == b.columns && a.rows == b.rows;
}

} // namespace

VelkorCCD::VelkorCCD(entry e) : entry_(e) {
    setVersion(VELKOR_VERSION_MAJOR, VELKOR_VERSION_MINOR);
}

VelkorCCD::~VelkorCCD() {
    stop_worker();
    link_.close();
}

VelkorCCD::wake_pipe::wake_pipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
}

VelkorCCD::wake_pipe::~wake_pipe() {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

void VelkorCCD::wake_pipe::ring() const {
    const char c = 1;
    if (fds[1] >= 0 && ::write(fds[1], &c, 1) < 0) {
        // Full or gone: the timer finds the work done all the same.
    }
}

void VelkorCCD::wake_pipe::drain() const {
    char buf[64];
    while (fds[0] >= 0 && ::read(fds[0], buf, sizeof buf) > 0) {
    }
}

bool VelkorCCD::initProperties() {
    INDI::CCD::initProperties();
    // The controller reads the whole array; the driver crops and bins after
    // the read-out.
    SetCCDCapability(CCD_CAN_ABORT | CCD_CAN_SUBFRAME | CCD_CAN_BIN);
    PrimaryCCD.setMinMaxStep("CCD_BINNING", "HOR_BIN", 1, FRAME_REGION_MAX_BIN, 1, false);
    PrimaryCCD.setMinMaxStep("CCD_BINNING", "VER_BIN", 1, FRAME_REGION_MAX_BIN, 1, false);
    PrimaryCCD.setMinMaxStep("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 0.001, MAX_EXPOSURE_MS / 1000.0,
                             1, false);

    IUFillText(&ControllerT[0], "DEVICE", "Device",
               entry_ == entry::simulator ? SIMULATED_CONTROLLER : DEFAULT_CONTROLLER);
    IUFillTextVector(&ControllerTP, ControllerT, 1, getDeviceName(), "VELKOR_CONTROLLER",
                     "Controller", CONNECTION_TAB, IP_RW, 60, IPS_IDLE);
    IUFillSwitch(&AutoSetupS[0], "INDI_ENABLED", "Apply saved setup", ISS_ON);
    IUFillSwitch(&AutoSetupS[1], "INDI_DISABLED", "Leave as is", ISS_OFF);
    IUFillSwitchVector(&AutoSetupSP, AutoSetupS, 2, getDeviceName(), "VELKOR_AUTO_SETUP",
                       "Setup at connect", CONNECTION_TAB, IP_RW, ISR_1OFMANY, 60, IPS_IDLE);
    IUFillSwitch(&ShutterS[0], "INDI_ENABLED", "Yes", ISS_OFF);
    IUFillSwitch(&ShutterS[1], "INDI_DISABLED", "No", ISS_ON);
    IUFillSwitchVector(&ShutterSP, ShutterS, 2, getDeviceName(), "VELKOR_SHUTTER", "Shutter",
                       CONNECTION_TAB, IP_RW, ISR_1OFMANY, 60, IPS_IDLE);

    IUFillSwitch(&DualS[0], "DUAL_ON", "On", ISS_OFF);
    IUFillSwitch(&DualS[1], "DUAL_OFF", "Off", ISS_ON);
    IUFillSwitchVector(&DualSP, DualS, 2, getDeviceName(), "VELKOR_DUAL_IMAGE", "Dual image",
                       MAIN_CONTROL_TAB, IP_RW, ISR_1OFMANY, 60, IPS_IDLE);

    IUFillNumber(&CoaddsN[0], "COADDS", "Coadds", "%.0f", 1, 1000, 1, 1);
    IUFillNumberVector(&CoaddsNP, CoaddsN, 1, getDeviceName(), "VELKOR_COADDS", "Coadds",
                       MAIN_CONTROL_TAB, IP_RW, 60, IPS_IDLE);
    IUFillNumber(&SaturationN[0], "LEVEL", "Level (counts)", "%.0f", 1, 65535, 1, 65535);
    IUFillNumberVector(&SaturationNP, SaturationN, 1, getDeviceName(), "VELKOR_SATURATION",
                       "Saturation", MAIN_CONTROL_TAB, IP_RW, 60, IPS_IDLE);
    IUFillNumber(&FrameStatsN[STAT_MEDIAN], "MEDIAN", "Median", "%.1f", -1e12, 1e12, 0, 0);
    IUFillNumber(&FrameStatsN[STAT_SIGMA], "SIGMA", "Sigma", "%.1f", 0, 1e12, 0, 0);
    IUFillNumber(&FrameStatsN[STAT_MIN], "MIN", "Minimum", "%.0f", -1e12, 1e12, 0, 0);
    IUFillNumber(&FrameStatsN[STAT_MAX], "MAX", "Maximum", "%.0f", -1e12, 1e12, 0, 0);
    IUFillNumber(&FrameStatsN[STAT_NSATPIX], "NSATPIX", "Saturated pixels", "%.0f", 0, 1e12, 0, 0);
    IUFillNumber(&FrameStatsN[STAT_FULL], "FULL_PERCENT", "Median (% of full scale)", "%.2f", -1e6,
                 1e6, 0, 0);
    IUFillNumberVector(&FrameStatsNP, FrameStatsN, 6, getDeviceName(), "VELKOR_FRAME_STATS",
                       "Frame statistics", IMAGE_INFO_TAB, IP_RO, 60, IPS_IDLE);

    IUFillNumber(&PixelSizeN[0], "PIXEL_SIZE_X", "X (microns)", "%.2f", 0, 1000, 0.01, 0);
    IUFillNumber(&PixelSizeN[1], "PIXEL_SIZE_Y", "Y (microns)", "%.2f", 0, 1000, 0.01, 0);
    IUFillNumberVector(&PixelSizeNP, PixelSizeN, 2, getDeviceName(), "VELKOR_PIXEL_SIZE",
                       "Pixel size", IMAGE_INFO_TAB, IP_RW, 60, IPS_IDLE);

    IUFillSwitch(&StepsS[STEP_RESET], "RESET_TIMING", "Reset timing board", ISS_ON);
    IUFillSwitch(&StepsS[STEP_TEST], "HARDWARE_TEST", "Hardware test", ISS_OFF);
    IUFillSwitch(&StepsS[STEP_TIMING], "TIMING_BOARD", "Timing board", ISS_ON);
    IUFillSwitch(&StepsS[STEP_CAMERA_ON], "CAMERA_ON", "Camera on", ISS_ON);
    IUFillSwitch(&StepsS[STEP_DIMENSIONS], "DIMENSIONS", "Dimensions", ISS_ON);
    IUFillSwitchVector(&StepsSP, StepsS, 5, getDeviceName(), "VELKOR_SETUP_STEPS", "Steps",
                       SETUP_TAB, IP_RW, ISR_NOFMANY, 60, IPS_IDLE);

    IUFillSwitch(&HardwareTestS[0], "SHORT", "Short (10 words)", ISS_ON);
    IUFillSwitch(&HardwareTestS[1], "LONG", "Long", ISS_OFF);
    IUFillSwitchVector(&HardwareTestSP, HardwareTestS, 2, getDeviceName(), "VELKOR_HARDWARE_TEST",
                       "Hardware test", SETUP_TAB, IP_RW, ISR_1OFMANY, 60, IPS_IDLE);

    IUFillNumber(&SetupValuesN[VALUE_APPLICATION], "APPLICATION", "Application", "%.0f", 0, 255, 1,
                 1);
    IUFillNumber(&SetupValuesN[VALUE_COLUMNS], "COLUMNS", "Columns", "%.0f", 1, MAX_SIDE, 1, 1024);
    IUFillNumber(&SetupValuesN[VALUE_ROWS], "ROWS", "Rows", "%.0f", 1, MAX_SIDE, 1, 1024);
    IUFillNumber(&SetupValuesN[VALUE_TEST_WORDS], "TEST_WORDS", "Long test words", "%.0f", 1,
                 MAX_TEST_WORDS, 1, 10000);
    IUFillNumberVector(&SetupValuesNP, SetupValuesN, 4, getDeviceName(), "VELKOR_SETUP_VALUES",
                       "Values", SETUP_TAB, IP_RW, 60, IPS_IDLE);

    IUFillText(&TimingFileT[0], "LOD_FILE", "Download file (.lod)", "");
    IUFillTextVector(&TimingFileTP, TimingFileT, 1, getDeviceName(), "VELKOR_TIMING_FILE",
                     "Timing board", SETUP_TAB, IP_RW, 60, IPS_IDLE);

    IUFillSwitch(&RunSetupS[0], "RUN", "Apply", ISS_OFF);
    IUFillSwitchVector(&RunSetupSP, RunSetupS, 1, getDeviceName(), "VELKOR_SETUP", "Setup",
                       SETUP_TAB, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);
    IUFillSwitch(&AbortSetupS[0], "ABORT", "Abort", ISS_OFF);
    IUFillSwitchVector(&AbortSetupSP, AbortSetupS, 1, getDeviceName(), "VELKOR_SETUP_ABORT",
                       "Abort setup", SETUP_TAB, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);

    // The array's temperature: CCD_TEMPERATURE is the library's (in deg C,
    // down to absolute zero for an infrared array), its ramp handed to the
    // monitor rather than stepped again here.
    TemperatureN[0].min = -KELVIN_AT_ZERO_C;
    TemperatureRampNP[RAMP_SLOPE].setMinMax(0.01, 60);
    TemperatureRampNP[RAMP_SLOPE].setValue(1);
    TemperatureRampNP[RAMP_THRESHOLD].setMinMax(SETPOINT_TOLERANCE_K, 10);
    TemperatureRampNP[RAMP_THRESHOLD].setValue(SETPOINT_TOLERANCE_K);
    IUFillText(&TempSettingsT[TEMP_CALIBRATION], "CALIBRATION", "Calibration file", "");
    IUFillText(&TempSettingsT[TEMP_READ], "READ", "Sensor (board space address)", "");
    IUFillText(&TempSettingsT[TEMP_SETPOINT], "SETPOINT", "Set point (board space address)", "");
    IUFillTextVector(&TempSettingsTP, TempSettingsT, 3, getDeviceName(), "VELKOR_TEMP_SETTINGS",
                     "Temperature sensor", TEMPERATURE_TAB, IP_RW, 60, IPS_IDLE);
    IUFillNumber(&TempLimitsN[TEMP_LOW], "LOW", "Low (K, 0: none)", "%.2f", 0, 1000, 0.1, 0);
    IUFillNumber(&TempLimitsN[TEMP_HIGH], "HIGH", "High (K, 0: none)", "%.2f", 0, 1000, 0.1, 0);
    IUFillNumberVector(&TempLimitsNP, TempLimitsN, 2, getDeviceName(), "VELKOR_TEMP_LIMITS",
                       "Temperature limits", TEMPERATURE_TAB, IP_RW, 60, IPS_IDLE);

    default_setup_ = setup_request();

    addDebugControl();
    addConfigurationControl();
    return true;
}

void VelkorCCD::ISGetProperties(const char* dev) {
    INDI::CCD::ISGetProperties(dev);
    defineProperty(&ControllerTP);
    defineProperty(&AutoSetupSP);
    defineProperty(&ShutterSP);
    // Read at connect, so there before it.
    defineProperty(&TempSettingsTP);
    defineProperty(&TempLimitsNP);
    load_connection_settings();
}

void VelkorCCD::load_connection_settings() {
    // Once: a later client must not undo what the first one chose.
    if (controller_loaded_) return;
    controller_loaded_ = true;
    for (const char* name : {ControllerTP.name, AutoSetupSP.name, ShutterSP.name,
                             TempSettingsTP.name, TempLimitsNP.name})
        loadConfig(true, name);
    apply_shutter_capability();
}

void VelkorCCD::apply_shutter_capability() {
    const uint32_t caps = GetCCDCapability();
    SetCCDCapability(ShutterS[0].s == ISS_ON ? caps | CCD_HAS_SHUTTER
                                             : caps & ~uint32_t{CCD_HAS_SHUTTER});
}

bool VelkorCCD::loadConfig(bool silent, const char* property) {
    // What the configuration brings back is saved already.
    loading_config_ = true;
    const bool ok = INDI::CCD::loadConfig(silent, property);
    loading_config_ = false;
    return ok;
}

void VelkorCCD::save_setting(const char* property) {
    if (loading_config_) return;
    // One property into the saved configuration; the whole of it when there
    // is none yet to put it in.
    if (!saveConfig(true, property)) saveConfig(true);
}

bool VelkorCCD::updateProperties() {
    INDI::CCD::updateProperties();
    if (isConnected()) {
        defineProperty(&DualSP);
        defineProperty(&CoaddsNP);
        defineProperty(&SaturationNP);
        defineProperty(&FrameStatsNP);
        defineProperty(&PixelSizeNP);
        defineProperty(&StepsSP);
        defineProperty(&HardwareTestSP);
        defineProperty(&SetupValuesNP);
        defineProperty(&TimingFileTP);
        // Busy from the start: the image size is read, and the saved setup
        // may be applied, before the camera can expose.
        const bool first_look = !worker_running();
        if (first_look) RunSetupSP.s = IPS_BUSY;
        defineProperty(&RunSetupSP);
        defineProperty(&AbortSetupSP);
        // The saved setup and pixel size, before the setup at connect uses them.
        for (const char* name :
             {StepsSP.name, HardwareTestSP.name, SetupValuesNP.name, TimingFileTP.name,
              PixelSizeNP.name, CoaddsNP.name, SaturationNP.name})
            loadConfig(true, name);
        apply_pixel_size();
        if (HasCooler()) {
            loadConfig(true, TemperatureRampNP.getName());
            temperature_polls_ = 0;
            temperature_state_ = IPS_IDLE;
        }
        if (first_look) start_setup(true);
    } else {
        deleteProperty(DualSP.name);
        deleteProperty(CoaddsNP.name);
        deleteProperty(SaturationNP.name);
        deleteProperty(FrameStatsNP.name);
        deleteProperty(PixelSizeNP.name);
        deleteProperty(StepsSP.name);
        deleteProperty(HardwareTestSP.name);
        deleteProperty(SetupValuesNP.name);
        deleteProperty(TimingFileTP.name);
        deleteProperty(RunSetupSP.name);
        deleteProperty(AbortSetupSP.name);
    }
    return true;
}

bool VelkorCCD::Connect() {
    if (link_.is_open()) return true;
    // The saved controller even for a client that asked for no properties.
    load_connection_settings();
    const char* name = ControllerT[0].text;
    std::string error;
    const bool ok = link_.open(name, error);
    send_link_messages();
    if (!ok) {
        ControllerTP.s = IPS_ALERT;
        IDSetText(&ControllerTP, "Cannot open the controller %s: %s", name, error.c_str());
        LOGF_ERROR("Cannot open the controller %s: %s (VELKOR_CONTROLLER names the controller; "
                   "sim:0 is the simulated one)",
                   name, error.c_str());
        return false;
    }
    if (ControllerTP.s == IPS_ALERT) {
        ControllerTP.s = IPS_OK;
        IDSetText(&ControllerTP, nullptr);
    }
    trace_ = isDebug();
    link_.set_trace(trace_);
    if (wake_callback_ < 0 && wake_.fds[0] >= 0)
        wake_callback_ = IEAddCallback(
            wake_.fds[0], [](int, void* self) { static_cast<VelkorCCD*>(self)->finish_work(); },
            this);
    LOGF_INFO("Controller %s open.", name);
    start_temperature();
    // Nothing is known of the image size until the worker has read it.
    columns_ = rows_ = 0;
    no_size_reason_ = "its image size is being read";
    return true;
}

bool VelkorCCD::Disconnect() {
    if (worker_running()) {
        const work was = work_;
        stop_worker();
        if (was == work::exposure) {
            LOG_WARN("Exposure aborted: the controller is being disconnected.");
            PrimaryCCD.setExposureFailed();
        } else {
            RunSetupSP.s = IPS_ALERT;
            IDSetSwitch(&RunSetupSP, "Setup aborted: the controller is being disconnected.");
        }
    }
    if (timer_id_ >= 0) RemoveTimer(timer_id_);
    timer_id_ = -1;
    // The next program on this controller must not find the shutter closed.
    if (shutter_closed_) {
        std::string why;
        if (link_.shutter(true, why))
            shutter_closed_ = false;
        else
            LOGF_WARN("The shutter was left closed: OSH to the utility board failed (%s).",
                      why.c_str());
        send_link_messages();
    }
    link_.temperature().stop();
    link_.close();
    send_link_messages();
    return true;
}

void VelkorCCD::debugTriggered(bool enable) {
    // The link's trace of commands and replies follows the debug switch; a
    // running work takes it up when it ends.
    trace_ = enable;
    if (!worker_running()) link_.set_trace(enable);
}

void VelkorCCD::apply_dimensions(int columns, int rows) {
    columns_ = columns;
    rows_ = rows;
    SetCCDParams(columns, rows, 16, static_cast<float>(PixelSizeN[0].value),
                 static_cast<float>(PixelSizeN[1].value));
    if (columns > 0 && rows > 0) {
        PrimaryCCD.setFrame(0, 0, columns, rows);
        PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(columns) * rows * 2);
    }
}

void VelkorCCD::apply_pixel_size() {
    // The controller does not know its pixel pitch: the observer gives it.
    PrimaryCCD.setPixelSize(PixelSizeN[0].value, PixelSizeN[1].value);
    IDSetNumber(PrimaryCCD.getCCDInfo(), nullptr);
}

frame_region VelkorCCD::region() const {
    frame_region r;
    r.x = PrimaryCCD.getSubX();
    r.y = PrimaryCCD.getSubY();
    r.width = PrimaryCCD.getSubW();
    r.height = PrimaryCCD.getSubH();
    r.bin_x = PrimaryCCD.getBinX();
    r.bin_y = PrimaryCCD.getBinY();
    return r;
}

bool VelkorCCD::refuse_region(const char* name, const double values[], char* names[], int n) {
    const bool frame = std::strcmp(name, "CCD_FRAME") == 0;
    if (!frame && std::strcmp(name, "CCD_BINNING") != 0) return false;
    frame_region r = region();
    auto refuse = [&](const std::string& why) {
        INDI::PropertyNumber p = getNumber(name);
        p.setState(IPS_ALERT);
        p.apply("%s The frame stays %d x %d at %d, %d, binned %d x %d.", why.c_str(),
                PrimaryCCD.getSubW(), PrimaryCCD.getSubH(), PrimaryCCD.getSubX(),
                PrimaryCCD.getSubY(), PrimaryCCD.getBinX(), PrimaryCCD.getBinY());
        return true;
    };
    // Whole numbers only: 1.5 pixels is no frame.
    for (int i = 0; i < n; ++i) {
        const char* element = names && names[i] ? names[i] : "";
        const double v = values[i];
        if (v != std::floor(v) || std::fabs(v) > 1e9) {
            char text[160];
            std::snprintf(text, sizeof text, "%s %s = %g refused: not a whole number of pixels.",
                          name, element, v);
            return refuse(text);
        }
        const int iv = static_cast<int>(v);
        if (std::strcmp(element, "X") == 0) r.x = iv;
        if (std::strcmp(element, "Y") == 0) r.y = iv;
        if (std::strcmp(element, "WIDTH") == 0) r.width = iv;
        if (std::strcmp(element, "HEIGHT") == 0) r.height = iv;
        if (std::strcmp(element, "HOR_BIN") == 0) r.bin_x = iv;
        if (std::strcmp(element, "VER_BIN") == 0) r.bin_y = iv;
    }
    const std::string why = frame_region_refusal(r, columns_, rows_);
    return !why.empty() && refuse(why);
}

// CCD_FRAME and CCD_BINNING come here checked (refuse_region): the frame
// is cut and binned from the whole array after the read-out.
bool VelkorCCD::UpdateCCDFrame(int x, int y, int w, int h) {
    return INDI::CCD::UpdateCCDFrame(x, y, w, h);
}

bool VelkorCCD::UpdateCCDBin(int hor, int ver) {
    return INDI::CCD::UpdateCCDBin(hor, ver);
}

bool VelkorCCD::ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) {
    if (dev && std::strcmp(dev, getDeviceName()) == 0) {
        if (std::strcmp(name, ControllerTP.name) == 0) {
            if (isConnected()) {
                // The same name again (a client loading the configuration)
                // changes nothing.
                if (n == 1 && texts[0] && std::strcmp(texts[0], ControllerT[0].text) == 0) {
                    IDSetText(&ControllerTP, nullptr);
                    return true;
                }
                ControllerTP.s = IPS_ALERT;
                IDSetText(&ControllerTP, "Disconnect before choosing another controller.");
                return false;
            }
            IUUpdateText(&ControllerTP, texts, names, n);
            ControllerTP.s = IPS_OK;
            IDSetText(&ControllerTP, nullptr);
            save_setting(ControllerTP.name);
            return true;
        }
        if (std::strcmp(name, TimingFileTP.name) == 0) {
            IUUpdateText(&TimingFileTP, texts, names, n);
            TimingFileTP.s = IPS_OK;
            IDSetText(&TimingFileTP, nullptr);
            return true;
        }
        if (std::strcmp(name, TempSettingsTP.name) == 0) {
            IUUpdateText(&TempSettingsTP, texts, names, n);
            save_setting(TempSettingsTP.name);
            TempSettingsTP.s = IPS_OK;
            // The monitor and the cooler capability are made at connect.
            IDSetText(&TempSettingsTP, isConnected() && !loading_config_
                                           ? "The temperature sensor settings take effect at the "
                                             "next connect."
                                           : nullptr);
            return true;
        }
    }
    return INDI::CCD::ISNewText(dev, name, texts, names, n);
}

bool VelkorCCD::refuse_non_finite(const char* name, const double values[], char* names[], int n) {
    const double* bad =
        std::find_if(values, values + n, [](double v) { return !std::isfinite(v); });
    if (bad == values + n) return false;
    const char* element = names && names[bad - values] ? names[bad - values] : "?";
    const char* value = std::isnan(*bad) ? "nan" : *bad > 0 ? "inf" : "-inf";
    const char* from = loading_config_ ? " in the saved configuration" : "";
    INDI::PropertyNumber property = getNumber(name);
    if (property.isValid()) {
        // The values in force stay; the client sees why its new ones did not.
        property.setState(IPS_ALERT);
        property.apply("%s %s = %s%s refused: not a finite number.", name, element, value, from);
    } else {
        LOGF_ERROR("%s %s = %s%s refused: not a finite number.", name, element, value, from);
    }
    return true;
}

bool VelkorCCD::ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                            int n) {
    if (dev && std::strcmp(dev, getDeviceName()) == 0) {
        // No number of the camera is NaN or infinite, and a range check does
        // not catch NaN: refuse them here, before any property takes them.
        if (refuse_non_finite(name, values, names, n)) return false;
        if (refuse_region(name, values, names, n)) return false;
        if (std::strcmp(name, CoaddsNP.name) == 0 || std::strcmp(name, SaturationNP.name) == 0) {
            INumberVectorProperty* p =
                std::strcmp(name, CoaddsNP.name) == 0 ? &CoaddsNP : &SaturationNP;
            if (work_ == work::exposure) {
                p->s = IPS_ALERT;
                IDSetNumber(p,
                            "An exposure is running: %s takes effect from the next one; send "
                            "it again when this one ends.",
                            name);
                return false;
            }
            // Out of range: the property is in Alert with the valid range.
            if (IUUpdateNumber(p, values, names, n) != 0) return false;
            p->np[0].value = std::round(p->np[0].value);
            p->s = IPS_OK;
            IDSetNumber(p, nullptr);
            save_setting(p->name);
            return true;
        }
        if (std::strcmp(name, "CCD_EXPOSURE") == 0 && isConnected() && n >= 1) {
            if (work_ == work::exposure) {
                // One exposure at a time: the running one keeps its state.
                LOG_WARN(BUSY_TEXT);
                return false;
            }
            // The reason goes with the Alert, where clients show it.
            const std::string why = exposure_refusal(values[0]);
            if (!why.empty()) {
                refuse_exposure(why);
                return false;
            }
        }
        if (new_temperature_number(name, values, names, n)) return true;
        if (std::strcmp(name, SetupValuesNP.name) == 0) {
            // Out of range: the property is in Alert with the valid range.
            if (IUUpdateNumber(&SetupValuesNP, values, names, n) != 0) return false;
            SetupValuesNP.s = IPS_OK;
            IDSetNumber(&SetupValuesNP, nullptr);
            return true;
        }
        if (std::strcmp(name, PixelSizeNP.name) == 0) {
            if (IUUpdateNumber(&PixelSizeNP, values, names, n) != 0) return false;
            // One pitch given: square pixels.
            double& x = PixelSizeN[0].value;
            double& y = PixelSizeN[1].value;
            if (x <= 0 && y > 0) x = y;
            if (y <= 0 && x > 0) y = x;
            PixelSizeNP.s = IPS_OK;
            IDSetNumber(&PixelSizeNP, nullptr);
            apply_pixel_size();
            save_setting(PixelSizeNP.name);
            return true;
        }
    }
    return INDI::CCD::ISNewNumber(dev, name, values, names, n);
}

bool VelkorCCD::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                            int n) {
    if (dev && std::strcmp(dev, getDeviceName()) == 0) {
        if (std::strcmp(name, ShutterSP.name) == 0) {
            IUUpdateSwitch(&ShutterSP, states, names, n);
            apply_shutter_capability();
            ShutterSP.s = IPS_OK;
            IDSetSwitch(&ShutterSP, nullptr);
            save_setting(ShutterSP.name);
            return true;
        }
        if (std::strcmp(name, AutoSetupSP.name) == 0) {
            IUUpdateSwitch(&AutoSetupSP, states, names, n);
            AutoSetupSP.s = IPS_OK;
            IDSetSwitch(&AutoSetupSP, nullptr);
            save_setting(AutoSetupSP.name);
            return true;
        }
        if (std::strcmp(name, DualSP.name) == 0) {
            IUUpdateSwitch(&DualSP, states, names, n);
            DualSP.s = IPS_OK;
            IDSetSwitch(&DualSP, nullptr);
            return true;
        }
        for (ISwitchVectorProperty* p : {&StepsSP, &HardwareTestSP}) {
            if (std::strcmp(name, p->name) != 0) continue;
            IUUpdateSwitch(p, states, names, n);
            p->s = IPS_OK;
            IDSetSwitch(p, nullptr);
            return true;
        }
        if (std::strcmp(name, RunSetupSP.name) == 0) {
            IUResetSwitch(&RunSetupSP);
            if (worker_running()) {
                // The running work keeps the property's state.
                LOG_WARN(work_ == work::setup ? SETUP_BUSY_TEXT
                                              : "An exposure is running: no setup until it ends.");
                IDSetSwitch(&RunSetupSP, nullptr);
                return false;
            }
            // The setup the observer applies is the one a later connect applies.
            for (const char* p :
                 {StepsSP.name, HardwareTestSP.name, SetupValuesNP.name, TimingFileTP.name})
                save_setting(p);
            RunSetupSP.s = IPS_BUSY;
            IDSetSwitch(&RunSetupSP, nullptr);
            start_setup(false);
            return true;
        }
        if (std::strcmp(name, AbortSetupSP.name) == 0) {
            IUResetSwitch(&AbortSetupSP);
            if (work_ == work::setup) {
                // The worker stops at its next wait or step; the timer
                // reports the end, so clients stay served meanwhile.
                link_.request_abort(true);
                AbortSetupSP.s = IPS_OK;
                IDSetSwitch(&AbortSetupSP, "Aborting the setup...");
            } else {
                AbortSetupSP.s = IPS_IDLE;
                IDSetSwitch(&AbortSetupSP, "No setup is running.");
            }
            return true;
        }
    }
    return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
}

camera_link::setup_request VelkorCCD::setup_request() const {
    camera_link::setup_request q;
    q.reset = StepsS[STEP_RESET].s == ISS_ON;
    q.test = StepsS[STEP_TEST].s == ISS_ON;
    q.long_test = HardwareTestS[1].s == ISS_ON;
    q.test_words = static_cast<int>(SetupValuesN[VALUE_TEST_WORDS].value);
    q.timing = StepsS[STEP_TIMING].s == ISS_ON;
    q.camera_on = StepsS[STEP_CAMERA_ON].s == ISS_ON;
    q.size = StepsS[STEP_DIMENSIONS].s == ISS_ON;
    q.application = static_cast<int>(SetupValuesN[VALUE_APPLICATION].value);
    q.file = TimingFileT[0].text ? TimingFileT[0].text : "";
    q.columns = static_cast<int>(SetupValuesN[VALUE_COLUMNS].value);
    q.rows = static_cast<int>(SetupValuesN[VALUE_ROWS].value);
    return q;
}

// The ticked setup steps on the worker, as the setup form runs them. At
// connect, first the image size: a controller that holds one is left as it
// is, and one that does not answer is not set up.
void VelkorCCD::start_setup(bool at_connect) {
    const bool apply = !at_connect || AutoSetupS[0].s == ISS_ON;
    const camera_link::setup_request q = setup_request();
    const bool defaults = same_setup(q, default_setup_);
    link_.request_abort(false);
    worker_done_ = false;
    work_ = work::setup;
    worker_ = std::thread([this, q, at_connect, apply, defaults] {
        using reading = camera_link::size_reading;
        setup_report r;
        r.at_connect = at_connect;
        r.defaults = defaults;
        auto read_size = [&] { r.size = link_.dimensions(r.columns, r.rows, r.size_error); };
        bool run = true;
        if (at_connect) {
            read_size();
            // One lost reply is not a dead link: ask once more.
            if (r.size == reading::link_failed && !link_.abort_pending()) {
                r.first_size_error = r.size_error;
                read_size();
            }
            run = apply && r.size == reading::none;
        }
        if (link_.abort_pending()) {
            r.aborted = true;
        } else if (run) {
            r.result = link_.setup(q);
            r.ran = true;
            r.aborted = r.result.aborted;
            // After an abort the board is in no known state (and may still
            // answer the command the abort cut short): only a new setup
            // gives it an image size again.
            if (!r.aborted) read_size();
        }
        setup_ = std::move(r);
        worker_done_ = true;
        wake_.ring();
    });
    if (timer_id_ >= 0) RemoveTimer(timer_id_);
    timer_id_ = SetTimer(WORK_POLL_MS);
}

void VelkorCCD::finish_setup() {
    using reading = camera_link::size_reading;
    worker_.join();
    work_ = work::none;
    link_.request_abort(false);
    link_.set_trace(trace_);
    send_link_messages();
    const setup_report& r = setup_;
    const bool held = r.size == reading::held && !r.aborted;
    apply_dimensions(held ? r.columns : 0, held ? r.rows : 0);

    if (!r.first_size_error.empty() && r.size != reading::link_failed)
        LOGF_WARN("The controller did not answer when asked for its image size (%s); it did when "
                  "asked again.",
                  r.first_size_error.c_str());
    // Why there is no image size to expose with, in the words the Alert of
    // a refused exposure gives.
    if (held)
        no_size_reason_.clear();
    else if (r.aborted)
        no_size_reason_ = "the setup was aborted before it set one: run the setup (VELKOR_SETUP)";
    else if (r.size == reading::link_failed)
        no_size_reason_ = "the controller did not answer when asked for it (" + r.size_error +
                          "): check the controller and the link, then connect again";
    else if (r.ran && !r.result.failure.empty())
        no_size_reason_ = "the setup failed (" + r.result.failure +
                          "): correct it and run the setup again (VELKOR_SETUP)";
    else if (r.ran)
        no_size_reason_ = "the setup did not set one: tick its Dimensions step (VELKOR_SETUP)";
    else
        no_size_reason_ = "no setup has run since the controller started: run the setup "
                          "(VELKOR_SETUP), or turn on the setup at connect (VELKOR_AUTO_SETUP)";

    if (r.aborted) {
        RunSetupSP.s = IPS_ALERT;
        IDSetSwitch(&RunSetupSP, r.ran ? "Setup aborted: the steps after the running one did "
                                         "not run."
                                       : "Setup at connect aborted before it began.");
    } else if (r.ran && !r.result.failure.empty()) {
        RunSetupSP.s = IPS_ALERT;
        IDSetSwitch(&RunSetupSP, "%s", r.result.failure.c_str());
    } else if (r.ran && r.at_connect && r.defaults) {
        // No setup of the observer's: say what went in, so the defaults
        // are not taken for a saved setup.
        RunSetupSP.s = IPS_OK;
        IDSetSwitch(&RunSetupSP, "Default setup applied at connect (application %d, %d x %d).",
                    default_setup_.application, default_setup_.columns, default_setup_.rows);
    } else if (r.ran) {
        RunSetupSP.s = IPS_OK;
        IDSetSwitch(&RunSetupSP,
                    r.at_connect ? "Saved setup applied at connect." : "Setup complete.");
    } else if (r.size == reading::held) {
        RunSetupSP.s = IPS_OK;
        IDSetSwitch(&RunSetupSP,
                    "The controller holds a %d x %d image size: the saved setup is not applied.",
                    columns_, rows_);
    } else if (r.size == reading::none) {
        RunSetupSP.s = IPS_IDLE;
        IDSetSwitch(&RunSetupSP,
                    "The controller holds no image size: run the setup (VELKOR_SETUP), or turn "
                    "on the setup at connect (VELKOR_AUTO_SETUP) and connect again.");
    } else {
        // A link that fails is said to fail, not taken for a missing setup.
        RunSetupSP.s = IPS_ALERT;
        IDSetSwitch(&RunSetupSP,
                    "The controller does not answer: its image size could not be read (%s). No "
                    "setup was applied; check the controller and the link, then connect again.",
                    r.size_error.c_str());
    }
    if (r.ran && !r.aborted && r.size == reading::link_failed)
        LOGF_ERROR("The controller did not answer when asked for its image size after the "
                   "setup: %s.",
                   r.size_error.c_str());
}

std::string VelkorCCD::exposure_refusal(double seconds) const {
    if (!link_.is_open()) return "Not connected to the controller.";
    if (work_ == work::setup) return SETUP_BUSY_TEXT;
    if (work_ == work::exposure) return BUSY_TEXT;
    if (!std::isfinite(seconds) || seconds < 0)
        return "An exposure of " + format_seconds(seconds) +
               " s is not a time the controller can count: nothing was sent.";
    if (std::lround(seconds * 1000.0) > MAX_EXPOSURE_MS)
        return "An exposure of " + format_seconds(seconds) +
               " s is longer than the controller can time (" +
               format_seconds(MAX_EXPOSURE_MS / 1000.0) + " s): nothing was sent.";
    // CCD_EXPOSURE is the total: each coadd is the controller's whole
    // milliseconds.
    const long total_ms = std::lround(seconds * 1000.0);
    const int coadds = static_cast<int>(CoaddsN[0].value);
    if (coadds > 1 && total_ms % coadds != 0)
        return format_seconds(seconds) + " s cannot be split into " + std::to_string(coadds) +
               " coadds of whole milliseconds: give a total that is a multiple of " +
               std::to_string(coadds) + " ms, or change VELKOR_COADDS. Nothing was sent.";
    if (columns_ <= 0 || rows_ <= 0)
        return "The controller holds no image size: " + no_size_reason_ + ".";
    const bool dual = DualS[0].s == ISS_ON;
    if (static_cast<std::size_t>(columns_) * rows_ * 2 > camera_link::frame_limit(dual))
        return "A " + std::to_string(columns_) + " x " + std::to_string(rows_) +
               " frame does not fit the image memory" + (dual ? " twice (dual image)." : ".");
    if (const std::string why = frame_region_refusal(region(), columns_, rows_); !why.empty())
        return "The frame asked for (CCD_FRAME, CCD_BINNING) does not fit the controller's " +
               std::to_string(columns_) + " x " + std::to_string(rows_) + " image: " + why;
    // The next fast exposure starts after this one's read-out, which must
    // be shorter than each exposure. The controller reads its whole image
    // (twice for a dual image) whatever CCD_FRAME says.
    if (FastExposureToggleS[INDI_ENABLED].s == ISS_ON && FastExposureCountN[0].value > 1) {
        const double readout =
            static_cast<double>(columns_) * rows_ * (dual ? 2 : 1) / READOUT_PIXELS_PER_S;
        const double each = total_ms / 1000.0 / std::max(1, coadds);
        if (readout >= each) {
            char text[400];
            std::snprintf(text, sizeof text,
                          "Fast exposures of %.3f s are not possible with the controller's %d x "
                          "%d image: its read-out takes about %.3f s (at %.1f Mpixel/s), longer "
                          "than the exposure. Expose longer, set up a smaller image, or turn "
                          "off CCD_FAST_TOGGLE. Nothing was sent.",
                          each, columns_, rows_, readout, READOUT_PIXELS_PER_S / 1e6);
            return text;
        }
    }
    return {};
}

void VelkorCCD::refuse_exposure(const std::string& why) {
    INDI::PropertyNumber exposure = getNumber("CCD_EXPOSURE");
    if (!exposure.isValid()) return;
    exposure.setState(IPS_ALERT);
    // At the error level, as a log line would be: clients that show only
    // the messages' levels see it as the failure it is.
    exposure.apply("[ERROR] %s", why.c_str());
}

bool VelkorCCD::StartExposure(float duration) {
    // Reached from CCD_EXPOSURE, which has refused with the reason already,
    // and from the library's fast exposures.
    if (const std::string why = exposure_refusal(duration); !why.empty()) {
        LOGF_ERROR("%s", why.c_str());
        return false;
    }
    if (const std::string why = move_shutter(); !why.empty()) {
        LOGF_ERROR("%s", why.c_str());
        refuse_exposure(why);
        return false;
    }
    const bool dual = DualS[0].s == ISS_ON;
    const std::size_t pixels = static_cast<std::size_t>(columns_) * rows_;
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(pixels * 2));
    // The total, so the client's time-out and EXPTIME agree; the engine
    // times each coadd (ITIME).
    const int ms = static_cast<int>(std::lround(duration * 1000.0));
    camera_link::exposure what;
    what.coadds = std::max(1, static_cast<int>(CoaddsN[0].value));
    what.exposure_ms = ms / what.coadds;
    what.dual = dual;
    what.saturation = static_cast<int>(SaturationN[0].value);
    exposure_seconds_ = duration;
    PrimaryCCD.setExposureDuration(duration);
    {
        std::lock_guard lock(countdown_mutex_);
        coadd_end_ = steady::now() + std::chrono::milliseconds(what.exposure_ms);
        coadds_after_ms_ = static_cast<long>(what.exposure_ms) * (what.coadds - 1);
        shown_left_ = ms / 1000.0;
    }
    link_.request_abort(false);
    worker_done_ = false;
    failure_.clear();
    work_ = work::exposure;
    InExposure = true;
    // UT at the start, as the program's image headers give it ("%T").
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char ut[16];
    std::strftime(ut, sizeof ut, "%T", &utc);
    ut_start_ = ut;
    // The worker alone uses the link and its frame until it is done.
    worker_ = std::thread([this, what] {
        std::string why;
        // Each coadd's start, each poll of the controller and each read-out
        // move the end; the polls stop 4 s before a coadd ends, and the
        // driver's clock counts on from there. A read-out holds the time
        // left at what the coadds after it take.
        auto heard = [this](camera_link::time_left left) {
            std::lock_guard lock(countdown_mutex_);
            coadds_after_ms_ = left.after_ms;
            coadd_end_ = steady::now() + std::chrono::milliseconds(std::max(0L, left.this_ms));
        };
        outcome_ = link_.expose(what, heard, why);
        if (outcome_ == camera_link::outcome::done)
            link_.first_pixel(columns_, rows_, istart_, jstart_);
        failure_ = why;
        worker_done_ = true;
        wake_.ring();
    });
    if (timer_id_ >= 0) RemoveTimer(timer_id_);
    timer_id_ = SetTimer(WORK_POLL_MS);
    if (what.coadds > 1)
        LOGF_INFO("Exposure of %.3f s started: %d coadds of %.3f s%s.", duration, what.coadds,
                  what.exposure_ms / 1000.0, dual ? " (dual image)" : "");
    else
        LOGF_INFO("Exposure of %.3f s started%s.", duration, dual ? " (dual image)" : "");
    return true;
}

std::string VelkorCCD::move_shutter() {
    const INDI::CCDChip::CCD_FRAME kind = PrimaryCCD.getFrameType();
    const bool open = kind != INDI::CCDChip::DARK_FRAME && kind != INDI::CCDChip::BIAS_FRAME;
    // Without the setting the shutter is left alone, unless a dark left it
    // closed: a light must not come out dark.
    if (ShutterS[0].s != ISS_ON && !(open && shutter_closed_)) return {};
    // The loop holds the link between operations: one command and its DON.
    std::string why;
    const bool ok = link_.shutter(open, why);
    send_link_messages();
    if (ok) {
        shutter_closed_ = !open;
        return {};
    }
    return std::string("The shutter did not ") + (open ? "open (OSH" : "close (CSH") +
           " to the utility board): " + why + ". Nothing was exposed.";
}

double VelkorCCD::exposure_left_seconds() {
    std::lock_guard lock(countdown_mutex_);
    const double coadd =
        std::max(0.0, std::chrono::duration<double>(coadd_end_ - steady::now()).count());
    // A poll that finds the controller behind the clock does not put time
    // back: the countdown holds until it is due again.
    shown_left_ = std::min(shown_left_, coadds_after_ms_ / 1000.0 + coadd);
    return shown_left_;
}

void VelkorCCD::stop_worker() {
    if (!worker_.joinable()) return;
    link_.request_abort(true);
    worker_.join();
    link_.request_abort(false);
    InExposure = false;
    work_ = work::none;
    link_.set_trace(trace_);
}

bool VelkorCCD::AbortExposure() {
    // The setup has an abort of its own.
    if (work_ != work::exposure) return true;
    // The worker sees the request at its next wait or countdown step
    // (within a second), stops the controller and returns.
    stop_worker();
    send_link_messages();
    LOG_INFO("Exposure aborted.");
    return true;
}

void VelkorCCD::finish_exposure() {
    worker_.join();
    work_ = work::none;
    InExposure = false;
    link_.set_trace(trace_);
    send_link_messages();
    publish_statistics();
    switch (outcome_) {
    case camera_link::outcome::done:
        PrimaryCCD.setExposureLeft(0);
        LOG_INFO("Exposure done, sending the image.");
        send_image();
        break;
    case camera_link::outcome::aborted:
        LOG_INFO("Exposure aborted.");
        PrimaryCCD.setExposureFailed();
        break;
    case camera_link::outcome::failed:
        refuse_exposure("Exposure failed: " + failure_);
        break;
    }
}

void VelkorCCD::publish_statistics() {
    const camera_link::frame_figures& f = link_.figures();
    if (!f.valid) return;
    FrameStatsN[STAT_MEDIAN].value = f.median;
    FrameStatsN[STAT_SIGMA].value = f.sigma;
    FrameStatsN[STAT_MIN].value = static_cast<double>(f.minimum);
    FrameStatsN[STAT_MAX].value = static_cast<double>(f.maximum);
    FrameStatsN[STAT_NSATPIX].value = static_cast<double>(f.saturated);
    FrameStatsN[STAT_FULL].value = f.full_scale_percent;
    FrameStatsNP.s = IPS_OK;
    IDSetNumber(&FrameStatsNP, nullptr);
}

void VelkorCCD::finish_work() {
    wake_.drain();
    if (!worker_running() || !worker_done_) return;
    if (work_ == work::exposure)
        finish_exposure();
    else
        finish_setup();
}

void VelkorCCD::TimerHit() {
    if (!isConnected()) return;
    send_link_messages();
    if (worker_running() && !worker_done_) {
        // The read-out shows as Busy at 0.
        if (work_ == work::exposure) PrimaryCCD.setExposureLeft(exposure_left_seconds());
        // The engine reads the temperature between the countdown's polls.
        publish_temperature();
        timer_id_ = SetTimer(WORK_POLL_MS);
        return;
    }
    finish_work();
    // Between operations the loop holds the link: a reading each interval.
    if (!worker_running()) {
        link_.poll_temperature();
        send_link_messages();
    }
    publish_temperature();
    // A fast exposure may have started from the image just sent: it keeps
    // its own timer.
    if (!worker_running()) timer_id_ = SetTimer(getCurrentPollingPeriod());
}

void VelkorCCD::send_link_messages() {
    // The controller's and the link's failures go out as such whatever the
    // trace; the rest is progress, or the trace itself when it is on.
    for (const std::string& line : link_.take_messages()) {
        switch (link_line_level_of(line)) {
        case link_line_level::error:
            LOGF_ERROR("%s", line.c_str());
            break;
        case link_line_level::warning:
            LOGF_WARN("%s", line.c_str());
            break;
        case link_line_level::info:
            if (trace_)
                LOGF_DEBUG("%s", line.c_str());
            else
                LOGF_INFO("%s", line.c_str());
            break;
        }
    }
}

namespace {

// An in-memory FITS file of one pixel that the library's header hook
// writes its cards into.
class scratch_fits {
  public:
    scratch_fits() {
        size_ = 2 * 2880;
        memory_ = std::malloc(size_);
        int status = 0;
        long axes[2] = {1, 1};
        if (!memory_ ||
            fits_create_memfile(&file_, &memory_, &size_, 2880, std::realloc, &status) ||
            fits_create_img(file_, USHORT_IMG, 2, axes, &status))
            file_ = nullptr;
    }
    ~scratch_fits() {
        int status = 0;
        if (file_) fits_close_file(file_, &status);
        std::free(memory_);
    }
    scratch_fits(const scratch_fits&) = delete;
    scratch_fits& operator=(const scratch_fits&) = delete;
    fitsfile* file() const { return file_; }
    int cards() const {
        int n = 0, more = 0, status = 0;
        return file_ && fits_get_hdrspace(file_, &n, &more, &status) == 0 ? n : 0;
    }

  private:
    void* memory_ = nullptr;
    std::size_t size_ = 0;
    fitsfile* file_ = nullptr;
};

} // namespace

std::vector<std::string> VelkorCCD::header_cards() {
    std::vector<std::string> cards;
    scratch_fits scratch;
    if (!scratch.file()) return cards;
    const int structural = scratch.cards();
    // The library's hook reads the exposure's time and length from here.
    exposureDuration = PrimaryCCD.getExposureDuration();
    std::snprintf(exposureStartTime, sizeof exposureStartTime, "%s",
                  PrimaryCCD.getExposureStartTime());
    fitsfile** hook = PrimaryCCD.fitsFilePointer();
    fitsfile* const previous = *hook;
    *hook = scratch.file();
    addFITSKeywords(&PrimaryCCD);
    *hook = previous;
    for (int i = structural + 1, n = scratch.cards(); i <= n; ++i) {
        char card[FLEN_CARD] = {};
        int status = 0;
        if (fits_read_record(scratch.file(), i, card, &status) == 0) cards.emplace_back(card);
    }
    return cards;
}

void VelkorCCD::send_image() {
    // The engine's file of the frame: its structure the frame's own (signed
    // 32-bit for a dual image), the cards the library and the driver give.
    std::vector<std::string> cards = header_cards();
    const std::vector<std::string>& engine_cards = link_.exposure_cards();
    cards.insert(cards.end(), engine_cards.begin(), engine_cards.end());
    image_ = link_.fits_file(cards, region());
    // A fast exposure goes on at once: the file above holds this frame. Its
    // read-out was judged shorter than the exposure when the first began,
    // so every frame is delivered.
    std::string next_refused;
    bool next_failed = false; // StartExposure said why (Alert) itself
    if (!image_.empty() && FastExposureToggleS[INDI_ENABLED].s == ISS_ON &&
        FastExposureCountN[0].value > 1) {
        FastExposureCountN[0].value -= 1;
        IDSetNumber(&FastExposureCountNP, nullptr);
        next_refused = exposure_refusal(exposure_seconds_);
        if (next_refused.empty())
            next_failed = !StartExposure(static_cast<float>(exposure_seconds_));
    }
    const bool next_started = worker_running();
    const int mode = IUFindOnSwitchIndex(&UploadSP);
    std::string why;
    if (image_.empty()) why = "no frame was read";
    if (why.empty() && (mode == UPLOAD_LOCAL || mode == UPLOAD_BOTH)) {
        const saved_file saved = save_new_file(
            UploadSettingsT[UPLOAD_DIR].text, UploadSettingsT[UPLOAD_PREFIX].text, ".fits", image_);
        if (saved.ok) {
            IUSaveText(&FileNameT[0], saved.path.c_str());
            FileNameTP.s = IPS_OK;
            IDSetText(&FileNameTP, nullptr);
            LOGF_INFO("Image saved to %s", saved.path.c_str());
        } else {
            why = "the image could not be saved (" + saved.why + ")";
        }
    }
    if (!image_.empty() && mode != UPLOAD_LOCAL) {
        INDI::PropertyBlob blob = getBLOB("CCD1");
        if (blob.isValid() && blob.size() > 0) {
            blob[0].setBlob(image_.data());
            blob[0].setBlobLen(static_cast<int>(image_.size()));
            blob[0].setSize(static_cast<int>(image_.size()));
            blob[0].setFormat(".fits");
            blob.setState(IPS_OK);
            blob.apply();
        } else {
            why = "the camera has no image property to send it in";
        }
    }
    if (!why.empty()) {
        refuse_exposure("Exposure done, but " + why + ".");
        return;
    }
    if (!next_refused.empty()) {
        refuse_exposure("The next fast exposure cannot start: " + next_refused);
        return;
    }
    // The sequence stopped short: its Alert stands, not a completion.
    if (next_failed) return;
    // A fast exposure that went on keeps the property Busy.
    if (!next_started) PrimaryCCD.setExposureComplete();
}

void VelkorCCD::addFITSKeywords(INDI::CCDChip* chip) {
    INDI::CCD::addFITSKeywords(chip);
    fitsfile* f = *chip->fitsFilePointer();
    if (!f) return;
    int status = 0;
    // A pitch nobody gave is left out rather than written as 0, and so is
    // the plate scale the library derives from it.
    if (PixelSizeN[0].value <= 0 || PixelSizeN[1].value <= 0) {
        for (const char* key : {"PIXSIZE1", "PIXSIZE2", "XPIXSZ", "YPIXSZ", "SCALE"}) {
            fits_delete_key(f, key, &status);
            if (status == KEY_NO_EXIST) status = 0;
        }
    }
    int dual = DualS[0].s == ISS_ON ? 1 : 0;
    fits_update_key_s(f, TLOGICAL, "DUALIMG", &dual, "Reset-signal difference image", &status);
    // The observation keywords velkor's own image files carry beyond the
    // library's: where the frame starts on the array and the UT it began.
    // A subframe starts where its region does.
    const frame_region r = region();
    int istart = istart_ + r.x, jstart = jstart_ + r.y;
    fits_update_key_s(f, TINT, "ISTART", &istart, "First column of the frame", &status);
    fits_update_key_s(f, TINT, "JSTART", &jstart, "First row of the frame", &status);
    // The region cut from the array and its binning, as IRAF reads them:
    // logical = LTM * physical + LTV, a binned pixel's centre at the centre
    // of the pixels it sums.
    const auto ltv = [](int offset, int bin) {
        return (bin - 1) / (2.0 * bin) - static_cast<double>(offset) / bin;
    };
    double ltv1 = ltv(r.x, r.bin_x), ltv2 = ltv(r.y, r.bin_y);
    double ltm1 = 1.0 / r.bin_x, ltm2 = 1.0 / r.bin_y;
    fits_update_key_s(f, TDOUBLE, "LTV1", &ltv1, "Offset of the frame on the array (x)", &status);
    fits_update_key_s(f, TDOUBLE, "LTV2", &ltv2, "Offset of the frame on the array (y)", &status);
    fits_update_key_s(f, TDOUBLE, "LTM1_1", &ltm1, "1 / binning (x)", &status);
    fits_update_key_s(f, TDOUBLE, "LTM2_2", &ltm2, "1 / binning (y)", &status);
    fits_update_key_s(f, TSTRING, "UTSTART", const_cast<char*>(ut_start_.c_str()),
                      "UT at the start of the exposure", &status);
}

bool VelkorCCD::saveConfigItems(FILE* fp) {
    INDI::CCD::saveConfigItems(fp);
    IUSaveConfigText(fp, &ControllerTP);
    IUSaveConfigSwitch(fp, &AutoSetupSP);
    IUSaveConfigSwitch(fp, &ShutterSP);
    IUSaveConfigSwitch(fp, &DualSP);
    IUSaveConfigNumber(fp, &CoaddsNP);
    IUSaveConfigNumber(fp, &SaturationNP);
    IUSaveConfigNumber(fp, &PixelSizeNP);
    IUSaveConfigSwitch(fp, &StepsSP);
    IUSaveConfigSwitch(fp, &HardwareTestSP);
    IUSaveConfigNumber(fp, &SetupValuesNP);
    IUSaveConfigText(fp, &TimingFileTP);
    IUSaveConfigText(fp, &TempSettingsTP);
    IUSaveConfigNumber(fp, &TempLimitsNP);
    return true;
}

void VelkorCCD::start_temperature() {
    camera_temperature::config c;
    c.calibration =
        TempSettingsT[TEMP_CALIBRATION].text ? TempSettingsT[TEMP_CALIBRATION].text : "";
    c.read = TempSettingsT[TEMP_READ].text ? TempSettingsT[TEMP_READ].text : "";
    c.setpoint = TempSettingsT[TEMP_SETPOINT].text ? TempSettingsT[TEMP_SETPOINT].text : "";
    // Between exposures the driver's timer is the poll interval.
    c.poll_seconds = std::max(1.0, getCurrentPollingPeriod() / 1000.0);
    c.low_k = TempLimitsN[TEMP_LOW].value;
    c.high_k = TempLimitsN[TEMP_HIGH].value;
    c.ramp_k_per_min = TemperatureRampNP[RAMP_SLOPE].getValue();
    const std::string off = link_.temperature().start(c, ControllerT[0].text);
    // Clients (Ekos) offer the temperature where the camera says it has a
    // cooler; the library defines CCD_TEMPERATURE and its ramp for it.
    uint32_t caps = GetCCDCapability();
    SetCCDCapability(off.empty() ? caps | CCD_HAS_COOLER : caps & ~uint32_t{CCD_HAS_COOLER});
    if (off.empty())
        LOG_INFO("Array temperature: on.");
    else
        LOGF_INFO("%s", off.c_str());
}

void VelkorCCD::publish_temperature() {
    for (const camera_temperature::line& l : link_.temperature().take_lines()) {
        if (l.grade == camera_temperature::line::level::warning)
            LOGF_WARN("%s", l.text.c_str());
        else
            LOGF_INFO("%s", l.text.c_str());
    }
    const camera_temperature::view v = link_.temperature().snapshot();
    if (!v.on || !HasCooler() || v.polls == temperature_polls_) return;
    temperature_polls_ = v.polls;
    // A failed read leaves the last good value beside an Alert that says
    // when it was read: never passed for new.
    if (v.last_good_ms > 0) TemperatureN[0].value = v.kelvin - KELVIN_AT_ZERO_C;
    const double tolerance =
        std::max(SETPOINT_TOLERANCE_K, TemperatureRampNP[RAMP_THRESHOLD].getValue());
    IPState state = IPS_OK;
    std::string why;
    if (!v.reading) {
        state = IPS_ALERT;
        why = "No reading of the array temperature (" + v.why + ")";
        if (v.last_good_ms > 0) {
            const std::time_t t = static_cast<std::time_t>(v.last_good_ms / 1000);
            std::tm utc{};
            gmtime_r(&t, &utc);
            char at[16];
            std::strftime(at, sizeof at, "%T", &utc);
            char value[48];
            std::snprintf(value, sizeof value, "%.2f K", v.kelvin);
            why += std::string("; the last good one, ") + value + ", at " + at + " UTC";
        }
        why += ".";
    } else if (v.outside) {
        state = IPS_ALERT;
        char text[160];
        std::snprintf(text, sizeof text,
                      "The array temperature %.2f K is outside the limits (VELKOR_TEMP_LIMITS).",
                      v.kelvin);
        why = text;
    } else if (v.target_k > 0 && std::fabs(v.kelvin - v.target_k) > tolerance) {
        state = IPS_BUSY;
    }
    // The reason once, when the state changes; the value every poll.
    const bool changed = state != temperature_state_;
    temperature_state_ = state;
    TemperatureNP.s = state;
    if (changed && !why.empty())
        IDSetNumber(&TemperatureNP, "%s", why.c_str());
    else
        IDSetNumber(&TemperatureNP, nullptr);
}

// CCD_TEMPERATURE, CCD_TEMP_RAMP and VELKOR_TEMP_LIMITS; false for any
// other property.
bool VelkorCCD::new_temperature_number(const char* name, double values[], char* names[], int n) {
    if (std::strcmp(name, TemperatureNP.name) == 0) {
        if (!isConnected() || !HasCooler() || n < 1) {
            LOG_WARN("The array temperature is off: no set point is written.");
            return true;
        }
        const double c = values[0];
        if (c < TemperatureN[0].min || c > TemperatureN[0].max) {
            TemperatureNP.s = IPS_ALERT;
            IDSetNumber(&TemperatureNP, "A set point of %.2f C is outside %.2f to %.2f C.", c,
                        TemperatureN[0].min, TemperatureN[0].max);
            return true;
        }
        std::string why;
        if (!link_.temperature().set_target(c + KELVIN_AT_ZERO_C, why)) {
            TemperatureNP.s = IPS_ALERT;
            IDSetNumber(&TemperatureNP, "%s", why.c_str());
            return true;
        }
        // Busy until the reading is there; the monitor writes the set point
        // in ramp steps at its next polls.
        TemperatureNP.s = temperature_state_ = IPS_BUSY;
        IDSetNumber(&TemperatureNP, "Set point %.2f K (%.2f C), approached at %.2f K/min.",
                    c + KELVIN_AT_ZERO_C, c, TemperatureRampNP[RAMP_SLOPE].getValue());
        return true;
    }
    if (TemperatureRampNP.isNameMatch(name)) {
        // Out of range: the property is in Alert with the valid range.
        if (!TemperatureRampNP.update(values, names, n)) return true;
        link_.temperature().set_ramp(TemperatureRampNP[RAMP_SLOPE].getValue());
        // Saved before the client hears it is set.
        save_setting(TemperatureRampNP.getName());
        TemperatureRampNP.setState(IPS_OK);
        TemperatureRampNP.apply();
        temperature_polls_ = 0; // the state again with the new threshold
        return true;
    }
    if (std::strcmp(name, TempLimitsNP.name) == 0) {
        if (IUUpdateNumber(&TempLimitsNP, values, names, n) != 0) return true;
        const double low = TempLimitsN[TEMP_LOW].value, high = TempLimitsN[TEMP_HIGH].value;
        if (low > 0 && high > 0 && low >= high) {
            TempLimitsNP.s = IPS_ALERT;
            IDSetNumber(&TempLimitsNP, "The low limit %.2f K is not below the high one %.2f K.",
                        low, high);
            return true;
        }
        link_.temperature().set_limits(low, high);
        save_setting(TempLimitsNP.name);
        TempLimitsNP.s = IPS_OK;
        IDSetNumber(&TempLimitsNP, nullptr);
        return true;
    }
    return false;
}
