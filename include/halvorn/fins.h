/* The FINS tag numbers: what N2 of a PLC tag (N1 >= 0) is made of.
 *
 * N1 is the entry of Fins.AddressList (the destination), N2 the decimal number
 * TCAA = data type x 1000 + command type x 100 + area index, N3 the word
 * address, N4 the bit number (or, for text, its length in characters):
 *
 *   DM 100 as an unsigned word  0, 111, 100, 0   (U16, MEMORY, DM)
 *   D102 as a signed double     0, 3111, 102, 0  (I32, MEMORY, DM)
 *   CIO 10.03, a bit            0, 100, 10, 3    (U16, MEMORY, CIO_BIT)
 *   DM 110, ten characters      0, 7111, 110, 10 (STRING, MEMORY, DM)
 *   the PLC's clock             0, 501, 0, 0     (U16, CONTROLLER, CONTROLLER_CLOCK)
 *
 * The area indexes select an entry of the CS/CJ table, or of the CV table when
 * Fins.PlcType is 1; the two tables agree on indexes 0 to 16. A bit area takes
 * data type U16 (read as one bit per element).
 */
#ifndef HALVORN_FINS_H
#define HALVORN_FINS_H

/* Data types (thousands digit). Double words and floats are stored low word first. */
#define HALVORN_FINS_TYPE_U16 0
#define HALVORN_FINS_TYPE_I16 1
#define HALVORN_FINS_TYPE_BCD 2
#define HALVORN_FINS_TYPE_I32 3
#define HALVORN_FINS_TYPE_U32 4
#define HALVORN_FINS_TYPE_BCD32 5
#define HALVORN_FINS_TYPE_F32 6
#define HALVORN_FINS_TYPE_STRING 7 /* N4 characters, two to a word */

/* Command types (hundreds digit). */
#define HALVORN_FINS_COMMAND_MEMORY 1     /* memory area read and write */
#define HALVORN_FINS_COMMAND_PROGRAM 2    /* program area, 32-bit elements; N3.N4 the beginning word */
#define HALVORN_FINS_COMMAND_FORCED 3     /* forced set/reset of one bit, writes only */
#define HALVORN_FINS_COMMAND_MODE 4       /* operating mode, writes only; the area index is the mode */
#define HALVORN_FINS_COMMAND_CONTROLLER 5 /* the controller's own data; the area index says which */

/* Area indexes of memory areas (command types 1 and 3), both families. */
#define HALVORN_FINS_AREA_CIO_BIT 0
#define HALVORN_FINS_AREA_WR_BIT 1
#define HALVORN_FINS_AREA_HR_BIT 2
#define HALVORN_FINS_AREA_AR_BIT 3
#define HALVORN_FINS_AREA_CIO 4
#define HALVORN_FINS_AREA_WR 5
#define HALVORN_FINS_AREA_HR 6
#define HALVORN_FINS_AREA_AR 7
#define HALVORN_FINS_AREA_TC_FLAG 8 /* timer/counter completion flags */
#define HALVORN_FINS_AREA_TC_PV 9   /* timer/counter present values */
#define HALVORN_FINS_AREA_DM_BIT 10
#define HALVORN_FINS_AREA_DM 11
#define HALVORN_FINS_AREA_TASK_FLAG 12
#define HALVORN_FINS_AREA_TASK_STATUS 13
#define HALVORN_FINS_AREA_IR 14 /* index registers, 4 bytes each */
#define HALVORN_FINS_AREA_DR 15 /* data registers */
#define HALVORN_FINS_AREA_CLOCK_PULSES 16 /* clock pulses and condition flags */
/* EM words of bank b: CS/CJ banks 0 to 12, CV banks 0 to 7. */
#define HALVORN_FINS_AREA_EM(b) (17 + (b))
/* EM words of the current bank: CS/CJ 30, CV 25. */
#define HALVORN_FINS_AREA_EM_CURRENT 30
#define HALVORN_FINS_AREA_CV_EM_CURRENT 25
/* EM bits of bank b, CS/CJ only (banks 0 to 12). */
#define HALVORN_FINS_AREA_EM_BIT(b) (32 + (b))

/* Area indexes of the operating-mode command (command type 4). */
#define HALVORN_FINS_MODE_MONITOR 0
#define HALVORN_FINS_MODE_RUN 1
#define HALVORN_FINS_MODE_STOP 2
#define HALVORN_FINS_MODE_CANCEL_FORCED 3 /* cancels every forced bit */

/* Values written to a forced set/reset tag (command type 3). */
#define HALVORN_FINS_FORCE_RESET 0
#define HALVORN_FINS_FORCE_SET 1
#define HALVORN_FINS_FORCE_RELEASE_OFF 2 /* releases the forced state, the bit off */
#define HALVORN_FINS_FORCE_RELEASE_ON 3  /* releases the forced state, the bit on */
#define HALVORN_FINS_FORCE_CANCEL 4

/* Area indexes of the controller's own data (command type 5, N3 and N4 0). */
#define HALVORN_FINS_CONTROLLER_MODEL 0  /* model and version, a text; read only */
#define HALVORN_FINS_CONTROLLER_CLOCK 1  /* the clock, a host time; read and written */
#define HALVORN_FINS_CONTROLLER_STATUS 2 /* status, mode, fatal and non-fatal error words; read only */

/* N2 from its parts:
 * HALVORN_FINS_N2(HALVORN_FINS_TYPE_U16, HALVORN_FINS_COMMAND_MEMORY, HALVORN_FINS_AREA_DM) is 111. */
#define HALVORN_FINS_N2(type, command, area) ((type) * 1000 + (command) * 100 + (area))

#endif
