// Constructors of the seventeen RGB drivers, used by the controller factory, and the ENE
// register read the factory needs for the chip description.
#pragma once

#include <cstdint>
#include <vector>

#include "led/rgb/i2c_bus.hpp"
#include "led/rgb/rgb_controller.hpp"

namespace quorvel::led {

struct EneLayout {
  std::uint32_t led_count = 1;  // 1 to 64
  std::uint16_t direct_base = 0x8000;
  std::uint16_t effect_base = 0x8010;
};

RgbControllerPtr make_ene_gpu(I2cBusPtr bus, std::uint8_t address, EneLayout layout);
RgbControllerPtr make_aura_gpu_direct(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_msi_gpu(I2cBusPtr bus, std::uint8_t address, bool second_generation);
RgbControllerPtr make_gigabyte_fusion_gpu(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_gigabyte_fusion2_gpu(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_gigabyte_fusion2_blackwell(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_evga_gpu_v1(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_evga_gpu_v2(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_evga_gpu_v3(I2cBusPtr bus, std::uint8_t address);
// Always talks to 0x4A, wherever it was confirmed.
RgbControllerPtr make_evga_gp102(I2cBusPtr bus);
RgbControllerPtr make_pny_gpu(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_pny_lovelace(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_pny_argb_epic_x(I2cBusPtr bus, std::uint8_t address, std::uint8_t subsystem_device_flag);
RgbControllerPtr make_galax_v1(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_galax_v2(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr make_colorful(I2cBusPtr bus, std::uint8_t address);

// Select the 16-bit ENE register, then read it (an empty answer counts as 0).
RgbResult<std::uint8_t> ene_read_register(I2cBus& bus, std::uint8_t address, std::uint16_t reg);
// `count` of them from `first` up, stopping at the first that fails.
RgbResult<std::vector<std::uint8_t>> ene_read_registers(I2cBus& bus, std::uint8_t address, std::uint16_t first,
                                                        std::size_t count);

}  // namespace quorvel::led
