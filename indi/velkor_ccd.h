// indi_velkor_ccd: the camera controller as an INDI camera. The link, the
// setup steps and the image transfer are velkor's own; this class only
// maps them onto the standard camera properties.
//
// The link is not thread-safe. An exposure or a setup runs on a worker
// thread that alone uses the link until it ends; the INDI event loop
// meanwhile serves the clients, publishes the work's progress (timer) and
// asks for an abort (an atomic flag the link's event hook turns into the
// link's abort).
#pragma once

#include "camera_link.h"
#include "frame_region.h"

#include <indiccd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class VelkorCCD : public INDI::CCD {
  public:
    // The catalog's two entries: the camera at the device node, and the
    // simulated camera that connects with no configuration.
    enum class entry { camera, simulator };
    explicit VelkorCCD(entry e = entry::camera);
    ~VelkorCCD() override;

    bool initProperties() override;
    bool updateProperties() override;
    void ISGetProperties(const char* dev) override;
    bool ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                     int n) override;
    bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                     int n) override;
    bool ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) override;
    using INDI::CCD::loadConfig;
    bool loadConfig(bool silent = false, const char* property = nullptr) override;

  protected:
    const char* getDefaultName() override {
        return entry_ == entry::simulator ? "Velkor CCD Simulator" : "Velkor CCD";
    }
    bool Connect() override;
    bool Disconnect() override;
    bool StartExposure(float duration) override;
    bool AbortExposure() override;
    bool UpdateCCDFrame(int x, int y, int w, int h) override;
    bool UpdateCCDBin(int hor, int ver) override;
    void TimerHit() override;
    void addFITSKeywords(INDI::CCDChip* chip) override;
    bool saveConfigItems(FILE* fp) override;
    void debugTriggered(bool enable) override;

  private:
    // What the worker thread is doing; set and cleared by the event loop.
    enum class work { none, exposure, setup };
    // The worker's word to the event loop that it is done, so the image
    // goes out at once rather than at the next timer tick.
    struct wake_pipe {
        int fds[2] = {-1, -1};
        wake_pipe();
        ~wake_pipe();
        wake_pipe(const wake_pipe&) = delete;
        wake_pipe& operator=(const wake_pipe&) = delete;
        void ring() const;
        void drain() const;
    };
    // Hands a finished work's results to the clients (from the timer or
    // the wake pipe, whichever comes first).
    void finish_work();
    bool worker_running() const { return worker_.joinable(); }
    // Aborts and waits for the work at hand.
    void stop_worker();
    // Hands the worker's results to the clients once it is done.
    void finish_exposure();
    // The finished frame as the engine's FITS file: to the client as CCD1,
    // to the upload directory, or both.
    void send_image();
    // The cards the library and addFITSKeywords give the frame, read off an
    // in-memory FITS file they are written to.
    std::vector<std::string> header_cards();
    void finish_setup();
    // Starts the setup on the worker. At connect it runs only when the
    // controller holds no image size (and the saved setup may be applied).
    void start_setup(bool at_connect);
    // The connection's saved choices (controller, setup at connect, shutter,
    // temperature sensor), once: at the first client or at CONNECT.
    void load_connection_settings();
    // With a shutter: closed for darks and bias frames, open for the rest,
    // before the exposure starts. Why it failed; empty when it did not.
    std::string move_shutter();
    // CCD_HAS_SHUTTER as VELKOR_SHUTTER says.
    void apply_shutter_capability();
    camera_link::setup_request setup_request() const;
    void apply_dimensions(int columns, int rows);
    void apply_pixel_size();
    // Why an exposure of `seconds` (all its coadds) cannot start now; empty
    // when it can.
    std::string exposure_refusal(double seconds) const;
    // The region and binning CCD_FRAME and CCD_BINNING ask for.
    frame_region region() const;
    // CCD_FRAME or CCD_BINNING with the new values merged in: true, with
    // the property in Alert and the reason sent, when they are refused.
    bool refuse_region(const char* name, const double values[], char* names[], int n);
    // Sends the engine's quick look at the frame just read.
    void publish_statistics();
    void refuse_exposure(const std::string& why);
    // Time left of all the coadds on the driver's own clock, re-anchored at
    // each controller poll; it never rises.
    double exposure_left_seconds();
    // True, with the property in Alert and the reason sent, when a value
    // is NaN or infinite.
    bool refuse_non_finite(const char* name, const double values[], char* names[], int n);
    // Saves one property into the configuration (not while it is loaded).
    void save_setting(const char* property);
    // The link's messages, gathered on any thread, sent from the loop.
    void send_link_messages();
    // The array's temperature: the monitor made at connect from
    // VELKOR_TEMP_SETTINGS (the cooler capability with it), and
    // CCD_TEMPERATURE brought up to what it read last.
    void start_temperature();
    void publish_temperature();
    bool new_temperature_number(const char* name, double values[], char* names[], int n);

    camera_link link_;
    const entry entry_;
    int columns_ = 0, rows_ = 0;
    // Why the controller has no image size to expose with ("no setup has
    // run", a failed setup's reason...).
    std::string no_size_reason_;
    bool trace_ = false;
    bool loading_config_ = false;

    work work_ = work::none;
    wake_pipe wake_;
    int wake_callback_ = -1;
    std::thread worker_;
    std::atomic<bool> worker_done_{false};
    // Set by the worker before worker_done_, read by the loop after it.
    camera_link::outcome outcome_ = camera_link::outcome::failed;
    std::string failure_;
    // The header's observation keywords of the last exposure, as the
    // program's own image files carry them.
    int istart_ = 1, jstart_ = 1;
    std::string ut_start_;
    // The last image's file, sent from here.
    std::string image_;
    // The exposure running: its total (all coadds) in seconds, for the
    // fast exposures that repeat it.
    double exposure_seconds_ = 0;
    // What a setup on the worker found and did.
    struct setup_report {
        bool at_connect = false;
        bool defaults = false; // the request was the driver's own defaults
        bool ran = false;      // the steps ran
        bool aborted = false;  // VELKOR_SETUP_ABORT stopped it
        camera_link::setup_result result;
        camera_link::size_reading size = camera_link::size_reading::none;
        int columns = 0, rows = 0;
        // The link's words when the size could not be read; at connect, also
        // those of a first reading that got no answer.
        std::string size_error, first_size_error;
    };
    setup_report setup_;
    int timer_id_ = -1;
    bool controller_loaded_ = false;
    // The setup as the driver starts, so the setup at connect can say
    // whether it applied the defaults or a setup saved by the observer.
    camera_link::setup_request default_setup_;

    // The countdown: when the running coadd ends by the driver's clock and
    // what the coadds after it take, set as each coadd starts, moved by each
    // poll of the controller's elapsed time and ended at its read-out
    // (worker), read by the loop; and the least time left shown so far.
    using steady = std::chrono::steady_clock;
    std::mutex countdown_mutex_;
    steady::time_point coadd_end_;
    long coadds_after_ms_ = 0;
    double shown_left_ = 0;

    // Controller device name, and whether a connect applies the saved setup
    // to a controller that holds no image size.
    IText ControllerT[1]{};
    ITextVectorProperty ControllerTP;
    ISwitch AutoSetupS[2]{};
    ISwitchVectorProperty AutoSetupSP;
    // Whether the camera has a shutter the utility board moves (OSH, CSH).
    ISwitch ShutterS[2]{};
    // A dark or bias closed the shutter (CSH) and nothing has opened it
    // since: the next light opens it whatever VELKOR_SHUTTER says now.
    bool shutter_closed_ = false;
    ISwitchVectorProperty ShutterSP;
    // Dual image: the reset-signal difference.
    ISwitch DualS[2]{};
    ISwitchVectorProperty DualSP;
    // Pixel pitch in microns (0: not known), for CCD_INFO and the header.
    INumber PixelSizeN[2]{};
    INumberVectorProperty PixelSizeNP;
    // Setup: which steps run, the hardware test's length, their values, and
    // the buttons that run and abort them.
    ISwitch StepsS[5]{};
    ISwitchVectorProperty StepsSP;
    ISwitch HardwareTestS[2]{};
    ISwitchVectorProperty HardwareTestSP;
    INumber SetupValuesN[4]{};
    INumberVectorProperty SetupValuesNP;
    IText TimingFileT[1]{};
    ITextVectorProperty TimingFileTP;
    ISwitch RunSetupS[1]{};
    ISwitchVectorProperty RunSetupSP;
    ISwitch AbortSetupS[1]{};
    ISwitchVectorProperty AbortSetupSP;
    // The array's temperature: where the sensor is (calibration file,
    // reading and set-point addresses), and its limits in kelvin.
    IText TempSettingsT[3]{};
    ITextVectorProperty TempSettingsTP;
    INumber TempLimitsN[2]{};
    INumberVectorProperty TempLimitsNP;
    // Coadds: exposures added into one frame; CCD_EXPOSURE is their total.
    INumber CoaddsN[1]{};
    INumberVectorProperty CoaddsNP;
    // Raw counts from which a pixel is saturated (NSATPIX, SATURATE).
    INumber SaturationN[1]{};
    INumberVectorProperty SaturationNP;
    // The engine's quick look at the last frame read.
    INumber FrameStatsN[6]{};
    INumberVectorProperty FrameStatsNP;
    // The readings published so far, and the state they were shown in.
    std::uint64_t temperature_polls_ = 0;
    IPState temperature_state_ = IPS_IDLE;
};
