// indi_velkor_ccd: the camera controller as an INDI camera. The link, the
// setup steps and the image transfer are velkor's own; this class only
// maps them onto the standard camera properties.
//
// The link is not thread-safe. An exposure runs on a worker thread that
// alone uses the link until it ends; the INDI event loop meanwhile only
// publishes its progress (timer) and asks for an abort (an atomic flag the
// link's event hook turns into the link's abort).
#pragma once

#include "camera_link.h"

#include <indiccd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class VelkorCCD : public INDI::CCD {
  public:
    VelkorCCD();
    ~VelkorCCD() override;

    bool initProperties() override;
    bool updateProperties() override;
    void ISGetProperties(const char* dev) override;
    bool ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                     int n) override;
    bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                     int n) override;
    bool ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) override;

  protected:
    const char* getDefaultName() override { return "Velkor CCD"; }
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
    // What the worker hands back to the event loop.
    void finish_exposure();
    void stop_worker();
    bool worker_running() const { return worker_.joinable(); }
    // Reads the image size from Y:1 and Y:2 into CCD_INFO and CCD_FRAME.
    bool read_dimensions();
    void apply_dimensions(int columns, int rows);
    bool run_setup();
    // The link's messages, gathered on any thread, sent from the loop.
    void send_link_messages();

    camera_link link_;
    std::string scratch_dir_; // where the transfer puts its image file
    int columns_ = 0, rows_ = 0;

    std::thread worker_;
    std::atomic<bool> worker_done_{false};
    std::atomic<long> remaining_ms_{0};
    camera_link::outcome outcome_ = camera_link::outcome::failed; // set before worker_done_
    // The header's observation keywords of the last exposure, as the
    // program's own image files carry them (set before worker_done_).
    int istart_ = 1, jstart_ = 1;
    std::string ut_start_;
    std::string failure_; // likewise
    int timer_id_ = -1;
    bool controller_loaded_ = false;

    // Controller device name.
    IText ControllerT[1]{};
    ITextVectorProperty ControllerTP;
    // Dual image: the reset-signal difference.
    ISwitch DualS[2]{};
    ISwitchVectorProperty DualSP;
    // Setup: which steps run, their values, and the button that runs them.
    ISwitch StepsS[5]{};
    ISwitchVectorProperty StepsSP;
    INumber SetupValuesN[3]{};
    INumberVectorProperty SetupValuesNP;
    IText TimingFileT[1]{};
    ITextVectorProperty TimingFileTP;
    ISwitch RunSetupS[1]{};
    ISwitchVectorProperty RunSetupSP;
};
