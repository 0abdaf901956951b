// A known-model query against a registry of 200 models: every vendor command object asks one
// when it is built (the button poller builds one every 300 ms per drive). Beside it its
// baseline in the same run: a plain scan of a vector of the same 200 models for the same id.
#include "VuDeviceDiskData.h"
#include "VuDeviceDiskObject.h"
#include "VuKovixDevice.h"

#include <KovixHardwareConfig.h>

#include <benchmark/benchmark.h>

#include <vector>

using namespace Kovix;

namespace {

const int kModels = 200;

VuKovixDeviceStruct benchModel(int i)
{
    VuKovixDeviceStruct model;
    model.idUSB = uint16_t(0x2000 + i);
    model.idFW = "KOVIX MODEL " + std::to_string(i);
    model.idTHB = uint16_t(0x100 + i);
    model.marketingName = "Model " + std::to_string(i);
    model.marketingModel = "Model " + std::to_string(i) + " USB 3.0";
    model.iconName = "model" + std::to_string(i);
    model.isSupportingKovixCommands = true;
    model.firmwares.push_back({"Asmedia", "1153", 1, false});
    return model;
}

void fillRegistry()
{
    VuKovixDevice::removeAllKovixDevices();
    for (int i = 0; i < kModels; ++i)
        VuKovixDevice::addKovixDevice(benchModel(i));
}

// range(0): position of the drive's model in the list.
void BM_MultiInterfaceQueryUSB(benchmark::State& state)
{
    fillRegistry();
    VuDeviceDiskObject* drive = new VuDeviceDiskObject("BENCH");
    drive->initDeviceData(VuDeviceInterfaceUSB);
    auto* usb = static_cast<VuDeviceDiskDataUSB*>(drive->data());
    usb->vendorID = KOVIX_USB_VENDOR_ID;
    usb->productID = uint16_t(0x2000 + state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(VuKovixDevice::isMultiInterfaceDevice(drive));
    drive->release();
}
BENCHMARK(BM_MultiInterfaceQueryUSB)->Arg(0)->Arg(kModels / 2)->Arg(kModels - 1)->Arg(kModels);

// Baseline: the same models in a vector, scanned for the drive's USB product id.
void BM_PlainScanUSB(benchmark::State& state)
{
    std::vector<VuKovixDeviceStruct> models;
    for (int i = 0; i < kModels; ++i)
        models.push_back(benchModel(i));
    const uint16_t productID = uint16_t(0x2000 + state.range(0));
    for (auto _ : state) {
        bool multi = false;
        for (const VuKovixDeviceStruct& model : models) {
            if (model.idUSB == productID) {
                multi = model.isMultiInterface;
                break;
            }
        }
        benchmark::DoNotOptimize(multi);
    }
}
BENCHMARK(BM_PlainScanUSB)->Arg(0)->Arg(kModels / 2)->Arg(kModels - 1)->Arg(kModels);

void BM_MultiInterfaceQueryFireWire(benchmark::State& state)
{
    fillRegistry();
    VuDeviceDiskObject* drive = new VuDeviceDiskObject("BENCH");
    drive->initDeviceData(VuDeviceInterfaceFireWire);
    auto* fw = static_cast<VuDeviceDiskDataFireWire*>(drive->data());
    fw->vendorID = static_cast<uint16_t>(KOVIX_FIREWIRE_VENDOR_ID); // the registry value cut to the record's width
    fw->productName = "Kovix Model " + std::to_string(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(VuKovixDevice::isMultiInterfaceDevice(drive));
    drive->release();
}
BENCHMARK(BM_MultiInterfaceQueryFireWire)->Arg(0)->Arg(kModels - 1);

void BM_MarketingNameQuery(benchmark::State& state)
{
    fillRegistry();
    VuDeviceDiskObject* drive = new VuDeviceDiskObject("BENCH");
    drive->initDeviceData(VuDeviceInterfaceUSB);
    auto* usb = static_cast<VuDeviceDiskDataUSB*>(drive->data());
    usb->vendorID = KOVIX_USB_VENDOR_ID;
    usb->productID = uint16_t(0x2000 + kModels - 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(VuKovixDevice::getMarketingNameDevice(drive));
    drive->release();
}
BENCHMARK(BM_MarketingNameQuery);

} // namespace

BENCHMARK_MAIN();
