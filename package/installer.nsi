; The package a user installs: one folder under Program Files with
;   Setup.exe                                  starts the uninstaller of the system's bitness
;   win32\Plv3ASIO.dll, win32\UnInstall_32.exe
;   x64\Plv3ASIO.dll,   x64\UnInstall_64.exe   (64-bit Windows only)
;   win32\Plv3SimCards.dll, x64\Plv3SimCards.dll  (the optional simulated cards)
; each DLL registered in its own registry view, and an entry in the list of installed
; programs. Installing over an installed copy upgrades it in its folder and keeps the
; components it had.
;
; makensis -DOUTFILE=... -DVERSION=x.y.z.w -DSETUP_EXE=... -DDLL32=... -DSIM32=...
;          -DUNINST32=... -DDLL64=... -DSIM64=... -DUNINST64=... installer.nsi
;
; Switches: /S silent; /SIMCARDS also installs the simulated cards; /D=folder (last, as
; NSIS wants it) another folder than the default.

Unicode true
SetCompressor /SOLID lzma

!include common.nsh

Name "${PRODUCT_NAME}"
Caption "${PRODUCT_NAME} ${VERSION} Setup"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
InstallDir "$PROGRAMFILES64\Vorlan\Pelvar8"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ComponentText "The simulated cards let any ASIO application stream without the card."

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT_NAME} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

Page components
Page directory
Page instfiles

Section "${PRODUCT_NAME} ASIO driver" SecDriver
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "/oname=Setup.exe" "${SETUP_EXE}"

  SetOutPath "$INSTDIR\win32"
  File "/oname=Plv3ASIO.dll" "${DLL32}"
  File "/oname=UnInstall_32.exe" "${UNINST32}"
  SetRegView 32
  !insertmacro Plv3Register "${PRODUCT_NAME}" "${PRODUCT_CLSID}" "$INSTDIR\win32\Plv3ASIO.dll"

  ${If} ${RunningX64}
    SetOutPath "$INSTDIR\x64"
    File "/oname=Plv3ASIO.dll" "${DLL64}"
    File "/oname=UnInstall_64.exe" "${UNINST64}"
    SetRegView 64
    !insertmacro Plv3Register "${PRODUCT_NAME}" "${PRODUCT_CLSID}" "$INSTDIR\x64\Plv3ASIO.dll"
    StrCpy $0 "$INSTDIR\x64\UnInstall_64.exe"
  ${Else}
    StrCpy $0 "$INSTDIR\win32\UnInstall_32.exe"
  ${EndIf}

  SetRegView 32
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME} ASIO driver"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Setup.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$0"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$0" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section /o "Simulated cards (try the driver without the card)" SecSimCards
  SetOutPath "$INSTDIR\win32"
  File "/oname=Plv3SimCards.dll" "${SIM32}"
  SetRegView 32
  DeleteRegKey HKLM "Software\ASIO\${SIM_FORMER_NAME}"
  !insertmacro Plv3Register "${SIM_NAME}" "${SIM_CLSID}" "$INSTDIR\win32\Plv3SimCards.dll"
  ${If} ${RunningX64}
    SetOutPath "$INSTDIR\x64"
    File "/oname=Plv3SimCards.dll" "${SIM64}"
    SetRegView 64
    DeleteRegKey HKLM "Software\ASIO\${SIM_FORMER_NAME}"
    !insertmacro Plv3Register "${SIM_NAME}" "${SIM_CLSID}" "$INSTDIR\x64\Plv3SimCards.dll"
  ${EndIf}
  SetRegView 32
SectionEnd

; An upgrade without the simulated cards takes away what an earlier install put there.
Section "-Components left out"
  ${IfNot} ${SectionIsSelected} ${SecSimCards}
    !insertmacro Plv3RemoveSimCards "$INSTDIR"
  ${EndIf}
  ; The size the list of installed programs shows, in KiB.
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  IntFmt $1 "0x%08X" $1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$1"
SectionEnd

Function .onInit
  ; An upgrade keeps the components the installed copy has.
  !insertmacro Plv3SimCardsInstalled
  ClearErrors
  ${GetOptions} $CMDLINE "/SIMCARDS" $0
  ${IfNot} ${Errors}
    StrCpy $R9 1
  ${EndIf}
  ${If} $R9 == 1
    !insertmacro SelectSection ${SecSimCards}
  ${EndIf}
FunctionEnd
