// SPDX-License-Identifier: GPL-2.0
/* I2C adapters. No driver here adds one (igb adds its bit-banged bus only
 * for an i350's sensors), so every adapter a driver deletes was never
 * registered, which Linux ignores too. */
#include <linux/i2c.h>

void i2c_del_adapter(struct i2c_adapter *adap)
{
}
