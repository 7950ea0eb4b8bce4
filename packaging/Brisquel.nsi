; The Windows installer of Brisquel, cross-built with Debian's makensis (scripts/release.sh):
;
;   makensis -DVERSION=1.1.0 -DBUNDLE=/abs/Brisquel.vst3 -DOUTFILE=/abs/setup.exe [-DLICENCE=/abs/LICENSE] Brisquel.nsi
;
; It puts Brisquel.vst3 into the common VST3 folder (C:\Program Files\Common Files\VST3), where
; every VST3 host looks, and an uninstaller into C:\Program Files\Dunmoor\Brisquel, registered
; under Apps & features. /S installs or uninstalls without a window; scripts/package-test.sh
; runs both under Wine.

Unicode true
Target amd64-unicode                ; the plug-in is 64-bit only, and so is its installer
SetCompressor /SOLID lzma
RequestExecutionLevel admin         ; both folders are the machine's
ManifestDPIAware true

!include MUI2.nsh
!include FileFunc.nsh

!ifndef VERSION | BUNDLE | OUTFILE
    !error "give -DVERSION=x.y.z -DBUNDLE=/path/Brisquel.vst3 -DOUTFILE=/path/setup.exe"
!endif

!define VST3_FOLDER "$COMMONFILES64\VST3"
!define UNINSTALLER "Uninstall Brisquel.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Brisquel"

Name "Brisquel ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Dunmoor\Brisquel"   ; the uninstaller's folder; the bundle's is fixed
BrandingText "Brisquel ${VERSION} by Dunmoor"

!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "This installs the Brisquel ${VERSION} VST3 plug-in into the common VST3 folder, ${VST3_FOLDER}, where your hosts find it.$\r$\n$\r$\nClose your hosts before you go on."
!insertmacro MUI_PAGE_WELCOME
!ifdef LICENCE
    !insertmacro MUI_PAGE_LICENSE "${LICENCE}"
!endif
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The installer's own version resource, as Windows shows it in the file's properties.
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Brisquel"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "Dunmoor"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Brisquel ${VERSION} installer"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Dunmoor"

Section "Brisquel"
    ; A bundle left by an earlier version goes first, so that none of its files stays beside the new ones.
    RMDir /r "${VST3_FOLDER}\Brisquel.vst3"
    SetOutPath "${VST3_FOLDER}"
    File /r "${BUNDLE}"

    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"
    ${GetSize} "${VST3_FOLDER}\Brisquel.vst3" "/S=0K" $0 $1 $2
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Brisquel"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Dunmoor"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "${VST3_FOLDER}\Brisquel.vst3"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    RMDir /r "${VST3_FOLDER}\Brisquel.vst3"
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR"                        ; only when empty, as is the maker's folder
    RMDir "$INSTDIR\.."
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
