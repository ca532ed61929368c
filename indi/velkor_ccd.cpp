#include "velkor_ccd.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

constexpr char DEFAULT_CONTROLLER[] = "/dev/vediz0";
constexpr char SETUP_TAB[] = "Setup";
// How often the loop looks at a running exposure.
constexpr uint32_t EXPOSURE_POLL_MS = 200;
constexpr int MAX_SIDE = 4096;
constexpr char BUSY_TEXT[] = "An exposure is running: abort it or wait for its image.";

enum step_index { STEP_RESET, STEP_TEST, STEP_TIMING, STEP_CAMERA_ON, STEP_DIMENSIONS };
enum value_index { VALUE_APPLICATION, VALUE_COLUMNS, VALUE_ROWS };

} // namespace

VelkorCCD::VelkorCCD() {
    setVersion(VELKOR_VERSION_MAJOR, VELKOR_VERSION_MINOR);
    char dir[] = "/tmp/indi_velkor_ccd.XXXXXX";
    if (mkdtemp(dir)) scratch_dir_ = dir;
}

VelkorCCD::~VelkorCCD() {
    stop_worker();
    link_.close();
    if (!scratch_dir_.empty()) {
        ::unlink((scratch_dir_ + "/" + CAMERA_SCRATCH_FILE).c_str());
        ::rmdir(scratch_dir_.c_str());
    }
}

bool VelkorCCD::initProperties() {
    INDI::CCD::initProperties();
    // An infrared array read whole: no binning, no subframes.
    SetCCDCapability(CCD_CAN_ABORT);
    PrimaryCCD.setMinMaxStep("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 0.001, 3600, 1, false);

    IUFillText(&ControllerT[0], "DEVICE", "Device", DEFAULT_CONTROLLER);
    IUFillTextVector(&ControllerTP, ControllerT, 1, getDeviceName(), "VELKOR_CONTROLLER",
                     "Controller", CONNECTION_TAB, IP_RW, 60, IPS_IDLE);

    IUFillSwitch(&DualS[0], "DUAL_ON", "On", ISS_OFF);
    IUFillSwitch(&DualS[1], "DUAL_OFF", "Off", ISS_ON);
    IUFillSwitchVector(&DualSP, DualS, 2, getDeviceName(), "VELKOR_DUAL_IMAGE", "Dual image",
                       MAIN_CONTROL_TAB, IP_RW, ISR_1OFMANY, 60, IPS_IDLE);

    IUFillSwitch(&StepsS[STEP_RESET], "RESET_TIMING", "Reset timing board", ISS_ON);
    IUFillSwitch(&StepsS[STEP_TEST], "HARDWARE_TEST", "Hardware test", ISS_OFF);
    IUFillSwitch(&StepsS[STEP_TIMING], "TIMING_BOARD", "Timing board", ISS_ON);
    IUFillSwitch(&StepsS[STEP_CAMERA_ON], "CAMERA_ON", "Camera on", ISS_ON);
    IUFillSwitch(&StepsS[STEP_DIMENSIONS], "DIMENSIONS", "Dimensions", ISS_ON);
    IUFillSwitchVector(&StepsSP, StepsS, 5, getDeviceName(), "VELKOR_SETUP_STEPS", "Steps",
                       SETUP_TAB, IP_RW, ISR_NOFMANY, 60, IPS_IDLE);

    IUFillNumber(&SetupValuesN[VALUE_APPLICATION], "APPLICATION", "Application", "%.0f", 0, 255, 1,
                 1);
    IUFillNumber(&SetupValuesN[VALUE_COLUMNS], "COLUMNS", "Columns", "%.0f", 1, MAX_SIDE, 1, 1024);
    IUFillNumber(&SetupValuesN[VALUE_ROWS], "ROWS", "Rows", "%.0f", 1, MAX_SIDE, 1, 1024);
    IUFillNumberVector(&SetupValuesNP, SetupValuesN, 3, getDeviceName(), "VELKOR_SETUP_VALUES",
                       "Values", SETUP_TAB, IP_RW, 60, IPS_IDLE);

    IUFillText(&TimingFileT[0], "LOD_FILE", "Download file (.lod)", "");
    IUFillTextVector(&TimingFileTP, TimingFileT, 1, getDeviceName(), "VELKOR_TIMING_FILE",
                     "Timing board", SETUP_TAB, IP_RW, 60, IPS_IDLE);

    IUFillSwitch(&RunSetupS[0], "RUN", "Apply", ISS_OFF);
    IUFillSwitchVector(&RunSetupSP, RunSetupS, 1, getDeviceName(), "VELKOR_SETUP", "Setup",
                       SETUP_TAB, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);

    addDebugControl();
    addConfigurationControl();
    return true;
}

void VelkorCCD::ISGetProperties(const char* dev) {
    INDI::CCD::ISGetProperties(dev);
    defineProperty(&ControllerTP);
    // The saved controller name once, at the first client: a later client
    // must not undo what the first one chose.
    if (!controller_loaded_) {
        controller_loaded_ = true;
        loadConfig(true, "VELKOR_CONTROLLER");
    }
}

bool VelkorCCD::updateProperties() {
    INDI::CCD::updateProperties();
    if (isConnected()) {
        defineProperty(&DualSP);
        defineProperty(&StepsSP);
        defineProperty(&SetupValuesNP);
        defineProperty(&TimingFileTP);
        defineProperty(&RunSetupSP);
        read_dimensions();
        timer_id_ = SetTimer(getCurrentPollingPeriod());
    } else {
        deleteProperty(DualSP.name);
        deleteProperty(StepsSP.name);
        deleteProperty(SetupValuesNP.name);
        deleteProperty(TimingFileTP.name);
        deleteProperty(RunSetupSP.name);
    }
    return true;
}

bool VelkorCCD::Connect() {
    if (link_.is_open()) return true;
    const char* name = ControllerT[0].text;
    std::string error;
    const bool ok = link_.open(name, error);
    send_link_messages();
    if (!ok) {
        LOGF_ERROR("Cannot open the controller %s: %s", name, error.c_str());
        return false;
    }
    link_.set_trace(isDebug());
    LOGF_INFO("Controller %s open.", name);
    return true;
}

bool VelkorCCD::Disconnect() {
    if (worker_running()) {
        stop_worker();
        LOG_WARN("Exposure aborted: the controller is being disconnected.");
        PrimaryCCD.setExposureFailed();
    }
    if (timer_id_ >= 0) RemoveTimer(timer_id_);
    timer_id_ = -1;
    link_.close();
    send_link_messages();
    return true;
}

void VelkorCCD::debugTriggered(bool enable) {
    // The link's trace of commands and replies follows the debug switch.
    if (!worker_running()) link_.set_trace(enable);
}

bool VelkorCCD::read_dimensions() {
    int columns = 0, rows = 0;
    const bool ok = link_.dimensions(columns, rows);
    send_link_messages();
    if (!ok) LOG_INFO("The controller holds no image size yet: run the setup.");
    apply_dimensions(columns, rows);
    return ok;
}

void VelkorCCD::apply_dimensions(int columns, int rows) {
    columns_ = columns;
    rows_ = rows;
    // The pixel pitch is not known to the controller: 0 leaves it unset.
    SetCCDParams(columns, rows, 16, 0, 0);
    if (columns > 0 && rows > 0) {
        PrimaryCCD.setFrame(0, 0, columns, rows);
        PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(columns) * rows * 2);
    }
}

bool VelkorCCD::UpdateCCDFrame(int x, int y, int w, int h) {
    if (x == 0 && y == 0 && w == columns_ && h == rows_)
        return INDI::CCD::UpdateCCDFrame(x, y, w, h);
    LOGF_WARN("The controller reads the whole array: the frame stays %d x %d.", columns_, rows_);
    return false;
}

bool VelkorCCD::UpdateCCDBin(int hor, int ver) {
    if (hor == 1 && ver == 1) return INDI::CCD::UpdateCCDBin(hor, ver);
    LOG_WARN("The controller does not bin.");
    return false;
}

bool VelkorCCD::ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) {
    if (dev && std::strcmp(dev, getDeviceName()) == 0) {
        if (std::strcmp(name, ControllerTP.name) == 0) {
            if (isConnected()) {
                ControllerTP.s = IPS_ALERT;
                IDSetText(&ControllerTP, "Disconnect before choosing another controller.");
                return false;
            }
            IUUpdateText(&ControllerTP, texts, names, n);
            ControllerTP.s = IPS_OK;
            IDSetText(&ControllerTP, nullptr);
            return true;
        }
        if (std::strcmp(name, TimingFileTP.name) == 0) {
            IUUpdateText(&TimingFileTP, texts, names, n);
            TimingFileTP.s = IPS_OK;
            IDSetText(&TimingFileTP, nullptr);
            return true;
        }
    }
    return INDI::CCD::ISNewText(dev, name, texts, names, n);
}

bool VelkorCCD::ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                            int n) {
    if (dev && std::strcmp(dev, getDeviceName()) == 0) {
        if (std::strcmp(name, "CCD_EXPOSURE") == 0 && worker_running()) {
            // One exposure at a time: the running one keeps its state.
            LOG_WARN(BUSY_TEXT);
            return false;
        }
        if (std::strcmp(name, SetupValuesNP.name) == 0) {
            IUUpdateNumber(&SetupValuesNP, values, names, n);
            SetupValuesNP.s = IPS_OK;
            IDSetNumber(&SetupValuesNP, nullptr);
            return true;
        }
    }
    return INDI::CCD::ISNewNumber(dev, name, values, names, n);
}

bool VelkorCCD::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                            int n) {
    if (dev && std::strcmp(dev, getDeviceName()) == 0) {
        if (std::strcmp(name, DualSP.name) == 0) {
            IUUpdateSwitch(&DualSP, states, names, n);
            DualSP.s = IPS_OK;
            IDSetSwitch(&DualSP, nullptr);
            return true;
        }
        if (std::strcmp(name, StepsSP.name) == 0) {
            IUUpdateSwitch(&StepsSP, states, names, n);
            StepsSP.s = IPS_OK;
            IDSetSwitch(&StepsSP, nullptr);
            return true;
        }
        if (std::strcmp(name, RunSetupSP.name) == 0) {
            IUResetSwitch(&RunSetupSP);
            if (worker_running()) {
                RunSetupSP.s = IPS_ALERT;
                IDSetSwitch(&RunSetupSP, "An exposure is running: no setup until it ends.");
                return false;
            }
            RunSetupSP.s = IPS_BUSY;
            IDSetSwitch(&RunSetupSP, "Starting setup...");
            const bool ok = run_setup();
            return ok;
        }
    }
    return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
}

// The ticked setup steps, as the setup form runs them; a failed step turns
// the property to Alert with the step's own message.
bool VelkorCCD::run_setup() {
    camera_link::setup_request q;
    q.reset = StepsS[STEP_RESET].s == ISS_ON;
    q.test = StepsS[STEP_TEST].s == ISS_ON;
    q.timing = StepsS[STEP_TIMING].s == ISS_ON;
    q.camera_on = StepsS[STEP_CAMERA_ON].s == ISS_ON;
    q.size = StepsS[STEP_DIMENSIONS].s == ISS_ON;
    q.application = static_cast<int>(SetupValuesN[VALUE_APPLICATION].value);
    q.file = TimingFileT[0].text ? TimingFileT[0].text : "";
    q.columns = static_cast<int>(SetupValuesN[VALUE_COLUMNS].value);
    q.rows = static_cast<int>(SetupValuesN[VALUE_ROWS].value);
    const std::string failure = link_.setup(q);
    send_link_messages();
    if (q.size || failure.empty()) read_dimensions();
    if (!failure.empty()) {
        RunSetupSP.s = IPS_ALERT;
        IDSetSwitch(&RunSetupSP, "%s", failure.c_str());
        return false;
    }
    RunSetupSP.s = IPS_OK;
    IDSetSwitch(&RunSetupSP, "Setup complete.");
    return true;
}

bool VelkorCCD::StartExposure(float duration) {
    if (!link_.is_open()) {
        LOG_ERROR("Not connected to the controller.");
        return false;
    }
    if (worker_running()) {
        LOG_WARN(BUSY_TEXT);
        return false;
    }
    if (columns_ <= 0 || rows_ <= 0) {
        LOG_ERROR("The image size is not set: run the setup with its dimensions first.");
        return false;
    }
    const bool dual = DualS[0].s == ISS_ON;
    const std::size_t pixels = static_cast<std::size_t>(columns_) * rows_;
    if (pixels * 2 > camera_link::frame_limit(dual)) {
        LOGF_ERROR("A %d x %d frame does not fit the image memory%s.", columns_, rows_,
                   dual ? " twice (dual image)" : "");
        return false;
    }
    if (scratch_dir_.empty()) {
        LOG_ERROR("No scratch directory for the image.");
        return false;
    }
    PrimaryCCD.setFrameBufferSize(static_cast<uint32_t>(pixels * 2));
    const int ms = static_cast<int>(duration * 1000.0f + 0.5f);
    PrimaryCCD.setExposureDuration(duration);
    remaining_ms_ = ms;
    camera_link::request_abort(false);
    worker_done_ = false;
    failure_.clear();
    InExposure = true;
    auto* buffer = reinterpret_cast<uint16_t*>(PrimaryCCD.getFrameBuffer());
    // UT at the start, as the program's image headers give it ("%T").
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char ut[16];
    std::strftime(ut, sizeof ut, "%T", &utc);
    ut_start_ = ut;
    // The worker alone uses the link and the frame buffer until it is done.
    worker_ = std::thread([this, ms, dual, buffer, pixels] {
        std::string why;
        outcome_ = link_.expose(
            ms, dual, scratch_dir_, std::span(buffer, pixels),
            [this](long left) { remaining_ms_ = std::max(0L, left); }, why);
        if (outcome_ == camera_link::outcome::done)
            link_.first_pixel(columns_, rows_, istart_, jstart_);
        failure_ = why;
        worker_done_ = true;
    });
    if (timer_id_ >= 0) RemoveTimer(timer_id_);
    timer_id_ = SetTimer(EXPOSURE_POLL_MS);
    LOGF_INFO("Exposure of %.3f s started%s.", duration, dual ? " (dual image)" : "");
    return true;
}

void VelkorCCD::stop_worker() {
    if (!worker_.joinable()) return;
    camera_link::request_abort(true);
    worker_.join();
    camera_link::request_abort(false);
    InExposure = false;
}

bool VelkorCCD::AbortExposure() {
    if (!worker_running()) return true;
    // The worker sees the request at its next wait or countdown step
    // (within a second), stops the controller and returns.
    stop_worker();
    send_link_messages();
    LOG_INFO("Exposure aborted.");
    return true;
}

void VelkorCCD::finish_exposure() {
    worker_.join();
    InExposure = false;
    send_link_messages();
    switch (outcome_) {
    case camera_link::outcome::done:
        PrimaryCCD.setExposureLeft(0);
        LOG_INFO("Exposure done, sending the image.");
        ExposureComplete(&PrimaryCCD);
        break;
    case camera_link::outcome::aborted:
        LOG_INFO("Exposure aborted.");
        PrimaryCCD.setExposureFailed();
        break;
    case camera_link::outcome::failed:
        LOGF_ERROR("Exposure failed: %s", failure_.c_str());
        PrimaryCCD.setExposureFailed();
        break;
    }
}

void VelkorCCD::TimerHit() {
    if (!isConnected()) return;
    send_link_messages();
    if (worker_running()) {
        if (worker_done_) {
            finish_exposure();
        } else {
            PrimaryCCD.setExposureLeft(remaining_ms_.load() / 1000.0);
            timer_id_ = SetTimer(EXPOSURE_POLL_MS);
            return;
        }
    }
    timer_id_ = SetTimer(getCurrentPollingPeriod());
}

void VelkorCCD::send_link_messages() {
    const bool trace = link_.trace();
    for (const std::string& line : camera_link::take_messages()) {
        if (trace)
            LOGF_DEBUG("%s", line.c_str());
        else
            LOGF_INFO("%s", line.c_str());
    }
}

void VelkorCCD::addFITSKeywords(INDI::CCDChip* chip) {
    INDI::CCD::addFITSKeywords(chip);
    fitsfile* f = *chip->fitsFilePointer();
    if (!f) return;
    int status = 0;
    int dual = DualS[0].s == ISS_ON ? 1 : 0;
    fits_update_key_s(f, TLOGICAL, "DUALIMG", &dual, "Reset-signal difference image", &status);
    // The observation keywords velkor's own image files carry beyond the
    // library's: where the frame starts on the array and the UT it began.
    fits_update_key_s(f, TINT, "ISTART", &istart_, "First column of the frame", &status);
    fits_update_key_s(f, TINT, "JSTART", &jstart_, "First row of the frame", &status);
    fits_update_key_s(f, TSTRING, "UTSTART", const_cast<char*>(ut_start_.c_str()),
                      "UT at the start of the exposure", &status);
}

bool VelkorCCD::saveConfigItems(FILE* fp) {
    INDI::CCD::saveConfigItems(fp);
    IUSaveConfigText(fp, &ControllerTP);
    IUSaveConfigSwitch(fp, &DualSP);
    IUSaveConfigSwitch(fp, &StepsSP);
    IUSaveConfigNumber(fp, &SetupValuesNP);
    IUSaveConfigText(fp, &TimingFileTP);
    return true;
}
