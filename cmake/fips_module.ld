/* The crypto module's code and read-only data, each in one output section
 * between two symbols, for the integrity test at load (fips/fips_manager.cpp,
 * scripts/fips_mac.py): the crypto library's archive and the objects of
 * fips/, fips/drbg/, crypto/rsa/ and seagrass_porting_files/. The patterns
 * match the input files' paths, so the executable is linked without LTO.
 * INSERT keeps the linker's default script around these two sections. */
SECTIONS
{
  .fips_text : ALIGN(64)
  {
    PROVIDE_HIDDEN(fips_module_text_start = .);
    *libkm_boringssl.a:*(.text .text.*)
    *km_module*.dir/fips/*(.text .text.*)
    *km_module*.dir/crypto/rsa/*(.text .text.*)
    *km_module*.dir/seagrass_porting_files/*(.text .text.*)
    PROVIDE_HIDDEN(fips_module_text_end = .);
  }
}
INSERT BEFORE .text;

SECTIONS
{
  .fips_rodata : ALIGN(64)
  {
    PROVIDE_HIDDEN(fips_module_rodata_start = .);
    *libkm_boringssl.a:*(.rodata .rodata.*)
    *km_module*.dir/fips/*(.rodata .rodata.*)
    *km_module*.dir/crypto/rsa/*(.rodata .rodata.*)
    *km_module*.dir/seagrass_porting_files/*(.rodata .rodata.*)
    PROVIDE_HIDDEN(fips_module_rodata_end = .);
  }
}
INSERT BEFORE .rodata;
