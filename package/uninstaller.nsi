; The uninstallers: built twice from this script, as a 32-bit program for
; win32\UnInstall_32.exe and as a 64-bit one for x64\UnInstall_64.exe, the two that
; Setup.exe starts. Either removes everything of ours on the system it runs on: both
; registry views and both folders on 64-bit Windows.
;
; makensis -DBITS=32|64 -DOUTFILE=path\UnInstall_NN.exe -DCARRIER=scratch.exe -DVERSION=x.y.z.w
; The uninstaller is taken from the compiler as it finishes it (!uninstfinalize); the
; carrier program around it is never shipped.
;
; Switches: /S silent; /PURGE also removes the driver's settings and the simulated cards'
; settings (interactively: the "Settings" component, off by default).

Unicode true
!if ${BITS} == 64
  Target amd64-unicode
  ; A 64-bit program knows at compile time that it runs on 64-bit Windows, which leaves
  ; the other branch of each ${RunningX64} test without a jump to it.
  !pragma warning disable 6012
!endif
!uninstfinalize 'cp "%1" "${OUTFILE}"'
SetCompressor /SOLID lzma

!include common.nsh

Name "${PRODUCT_NAME}"
OutFile "${CARRIER}"
RequestExecutionLevel admin
ShowUninstDetails show
UninstallCaption "${PRODUCT_NAME} Uninstall"
UninstallText "This removes the ${PRODUCT_NAME} ASIO driver from this computer."
ComponentText "The driver's settings stay unless you select them here." "" "Remove:"

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT_NAME} Uninstall"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

UninstPage uninstConfirm
UninstPage components
UninstPage instfiles

Var Root

Section
  WriteUninstaller "$EXEDIR\unused.exe"
SectionEnd

Section "un.Driver" UnSecDriver
  SectionIn RO
  !insertmacro Plv3RemoveSimCards "$Root"

  SetRegView 32
  !insertmacro Plv3Unregister "${PRODUCT_NAME}" "${PRODUCT_CLSID}"
  Delete /REBOOTOK "$Root\win32\Plv3ASIO.dll"
  Delete "$Root\win32\UnInstall_32.exe"
  RMDir /REBOOTOK "$Root\win32"
  ${If} ${RunningX64}
    SetRegView 64
    !insertmacro Plv3Unregister "${PRODUCT_NAME}" "${PRODUCT_CLSID}"
    Delete /REBOOTOK "$Root\x64\Plv3ASIO.dll"
    Delete "$Root\x64\UnInstall_64.exe"
    RMDir /REBOOTOK "$Root\x64"
  ${EndIf}
  Delete "$Root\Setup.exe"
  RMDir /REBOOTOK "$Root"
  ; The vendor folder above the default location, when nothing else is in it.
  ${GetParent} "$Root" $0
  ${GetFileName} "$0" $1
  ${If} $1 == "${PUBLISHER}"
    RMDir "$0"
  ${EndIf}

  SetRegView 32
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Settings" UnSecSettings
  SetRegView 32
  DeleteRegKey HKLM "${SETTINGS_KEY}"
  DeleteRegKey HKLM "${SIM_SETTINGS_KEY}"
  DeleteRegKey /ifempty HKLM "${VENDOR_KEY}"
  ${If} ${RunningX64}
    SetRegView 64
    DeleteRegKey HKLM "${SETTINGS_KEY}"
    DeleteRegKey HKLM "${SIM_SETTINGS_KEY}"
    DeleteRegKey /ifempty HKLM "${VENDOR_KEY}"
  ${EndIf}
  SetRegView 32
SectionEnd

Function un.onInit
  ; The uninstallers lie one folder below the installation's root. A copy started from
  ; anywhere else must not delete files of ours by name in a folder that is not ours.
  ${GetParent} "$INSTDIR" $Root
  SetRegView 32
  ClearErrors
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} ${Errors}
    ${IfNot} ${FileExists} "$Root\win32\Plv3ASIO.dll"
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT_NAME} is not installed in $Root." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${ElseIf} $0 != $Root
    MessageBox MB_OK|MB_ICONSTOP "This uninstaller belongs to the installation in $0, not to $Root." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ClearErrors
  ${GetOptions} $CMDLINE "/PURGE" $0
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecSettings}
  ${EndIf}
FunctionEnd
