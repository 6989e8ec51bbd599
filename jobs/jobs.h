// The programming jobs: one bank from first reset to final reset, the image
// download into one or two banks, and the MAC address write.
#pragma once

#include <cstdint>

// Job state of an image download.
extern int nProgressDialog;        // progress dialog of the running download, while open
extern int32_t lTotalLen;          // length of the whole image: the progress denominator
extern int32_t lPhase;             // bytes counted as sent so far, in steps of 200
extern unsigned char cLastWrite;   // 1 while the bank being programmed is the image's last
extern unsigned char* PTR_1;       // image buffer of the running download
extern unsigned char DownloadSuccess;  // 1 when the last download programmed all its banks

constexpr long kMaxImageSize = 131072;  // two banks of 64 KB

// Programs length bytes of image, from offset, into bank; 1 on success, 0 on
// failure (after "Fail\r\n" has been logged).
int f_RS232_ISP(const unsigned char* image, int32_t length, int32_t offset, unsigned char bank);
// Starts the newly programmed program through the loader.
void ReStart();

int DOWN_LOAD(int panel, int control, int event, void* callbackData, int eventData1,
              int eventData2);
int SET_MAC(int panel, int control, int event, void* callbackData, int eventData1,
            int eventData2);

void RegisterJobCallbacks();
