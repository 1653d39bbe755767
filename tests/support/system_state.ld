/* The system's own writable state (every global of the product library:
   constinit, so all of it is plain data) gathered between two symbols, so
   that the test support can put it back as the program loaded it before
   each test: a test then starts on a system as fresh as the firmware
   starts it, whichever tests ran before it in the same process. */
SECTIONS
{
  .vesk_state : ALIGN(4096)
  {
    vesk_state_start = .;
    *libvesk_product.a:*(.data .data.* .bss .bss.* COMMON)
    . = ALIGN(8);
    vesk_state_end = .;
  }
}
INSERT AFTER .data;
