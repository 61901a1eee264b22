#pragma once

// Icon and string 128: the program's own resource id.
#define IDR_MAINFRAME 128
// The string the application framework takes as the program's title.
#define IDS_APP_TITLE 57344
