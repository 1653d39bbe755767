// The file system over the registered images, as a booted program sees it
// through the firmware's interfaces.
#include "efi/image_fs.h"

#include "image_efi_fixture.h"

namespace efi_image_test {
namespace {

// Registers two images of 1000 and 10 bytes, installs the file system on the provider and opens
// its root. The directory order and the total of 1010 bytes checked below follow from these two.
class ImageFs : public EfiImageWorld {
 protected:
  void SetUp() override {
    EfiImageWorld::SetUp();
    image("a.efi", std::string(1000, 'a'), nullptr, true);
    image("initrd.img", "0123456789", nullptr, true);
    ASSERT_EQ(vesk::imgfs_install(provider), 0);
    auto* volume = static_cast<efi::simple_file_system*>(
        fw.interface_of(provider, efi::simple_file_system_protocol_guid));
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(volume->open_volume(volume, &root), efi::success);
  }
  void TearDown() override {
    // Goes before the base class tears down, while the images and the provider handle still exist.
    // It runs after every test, so a test that uninstalls by itself has to install again.
    vesk::imgfs_uninstall(provider);
    EfiImageWorld::TearDown();
  }

  // Mode 1 opens for reading, and mode 3 adds writing. The result starts as null, so a refused
  // open that stores nothing returns null.
  efi::file* open(efi::file* from, const std::u16string& name, uint64_t mode = 1,
                  efi::status expected = efi::success) {
    efi::file* out = nullptr;
    EXPECT_EQ(from->open(from, &out, name.c_str(), mode, 0), expected);
    return out;
  }

  uint64_t position(efi::file* f) {
    // Starts with all bits set, so a call that forgot to store a position could not pass for one
    // at zero.
    uint64_t at = ~uint64_t{0};
    EXPECT_EQ(f->get_position(f, &at), efi::success);
    return at;
  }

  efi::file* root = nullptr;
};

TEST_F(ImageFs, InstallHoldsTheDiskAndUninstallRemovesEverything) {
  auto opens = fw.opens(provider, efi::disk_io_protocol_guid);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].attributes, efi::open_by_driver) << "no firmware disk driver binds it";
  auto* blocks = static_cast<efi::block_io*>(fw.interface_of(provider, efi::block_io_protocol_guid));
  EXPECT_EQ(blocks->media->media_id, 0x5665736bu);
  EXPECT_TRUE(blocks->media->media_present);
  EXPECT_TRUE(blocks->media->read_only);
  uint8_t byte;
  // The media claims to be present, yet both the block and the disk interface refuse to read: the
  // volume is reachable only through the file system.
  EXPECT_EQ(blocks->read_blocks(blocks, blocks->media->media_id, 0, 1, &byte), efi::no_media);
  auto* disk = static_cast<efi::disk_io*>(fw.interface_of(provider, efi::disk_io_protocol_guid));
  EXPECT_EQ(disk->read_disk(disk, 0, 0, 1, &byte), efi::no_media);

  vesk::imgfs_uninstall(provider);
  for (const efi::guid& g : {efi::simple_file_system_protocol_guid, efi::block_io_protocol_guid,
                             efi::disk_io_protocol_guid})
    EXPECT_FALSE(fw.has_protocol(provider, g));
  ASSERT_EQ(vesk::imgfs_install(provider), 0);  // for the teardown
}

TEST_F(ImageFs, OpenFindsImagesByNameFromTheRootOnly) {
  // The name holds two backslashes once the escapes are resolved, and the extra one makes no
  // difference.
  efi::file* f = open(root, u"\\\\a.efi");
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f, root);
  open(f, u"a.efi", 1, efi::not_found);            // an image file holds no directory
  efi::file* again = open(f, u"\\initrd.img");     // a backslash starts at the root
  ASSERT_NE(again, nullptr);
  // The current directory of a file is the root, and an empty name opened from the root is the
  // root itself.
  EXPECT_EQ(open(f, u"."), root);
  EXPECT_EQ(open(root, u""), root);
  open(root, u"missing", 1, efi::not_found);
  open(root, u"a.efi", 3, efi::write_protected);
  EXPECT_EQ(again->close(again), efi::success);
  // Returns a warning instead of success because nothing is deleted, but the handle is gone and
  // must not be used again.
  EXPECT_EQ(f->remove(f), vesk::imgfs_warn_delete_failure);  // closed all the same
  EXPECT_EQ(root->close(root), efi::success);
}

TEST_F(ImageFs, ReadingTheDirectoryListsEveryImage) {
  // 80 bytes of head and "a.efi" with its terminator.
  uint8_t small[10];
  uint64_t size = sizeof(small);
  EXPECT_EQ(root->read(root, &size, small), efi::buffer_too_small);
  // The call reports the size it needs: 80 bytes of head plus 6 characters of 2 bytes each.
  EXPECT_EQ(size, 92u);
  EXPECT_EQ(position(root), 0u) << "a refused entry is not skipped";

  std::vector<std::string> names;
  for (;;) {
    uint8_t info[256];
    // Set again for every read, since the call overwrites it with the size of the entry returned.
    size = sizeof(info);
    ASSERT_EQ(root->read(root, &size, info), efi::success);
    if (size == 0) break;  // end of the directory
    EXPECT_EQ(vesk::load_le64(info), size);
    EXPECT_EQ(vesk::load_le64(info + 72), 0x01u) << "read only";
    std::string name;
    // The name starts at offset 80 in two-byte characters, and the loop ends at the first pair of
    // zero bytes.
    for (size_t at = 80; info[at] || info[at + 1]; at += 2) name += static_cast<char>(info[at]);
    names.push_back(name + ":" + std::to_string(vesk::load_le64(info + 8)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.efi:1000", "initrd.img:10"}));
  EXPECT_EQ(root->set_position(root, 5), efi::success);
  EXPECT_EQ(position(root), 0u) << "a directory can only be rewound";
}

TEST_F(ImageFs, ReadingAndSeekingAFile) {
  efi::file* f = open(root, u"initrd.img");
  ASSERT_NE(f, nullptr);
  char buffer[16] = {};
  // The three reads take 4, then the remaining 6, then 0 of the 10 bytes. Reading at the end is a
  // success with a count of zero, not an error.
  uint64_t size = 4;
  ASSERT_EQ(f->read(f, &size, buffer), efi::success);
  EXPECT_EQ(std::string(buffer, size), "0123");
  size = sizeof(buffer);
  ASSERT_EQ(f->read(f, &size, buffer), efi::success);
  EXPECT_EQ(std::string(buffer, size), "456789") << "the count is what was left";
  size = sizeof(buffer);
  ASSERT_EQ(f->read(f, &size, buffer), efi::success);
  EXPECT_EQ(size, 0u);
  uint64_t written = 1;
  EXPECT_EQ(f->write(f, &written, buffer), efi::write_protected);
  EXPECT_EQ(f->close(f), efi::success);

  efi::file* big = open(root, u"a.efi");
  // All bits set is a request for the end of the file, here position 1000.
  EXPECT_EQ(big->set_position(big, ~uint64_t{0}), efi::success);
  EXPECT_EQ(position(big), 1000u);
  // One byte past the end is refused and the position stays as it was, while the end itself is
  // allowed.
  EXPECT_EQ(big->set_position(big, 1001), efi::unsupported);
  EXPECT_EQ(position(big), 1000u);
  // Two bytes before the end, so the read with room for 16 returns only 2.
  EXPECT_EQ(big->set_position(big, 998), efi::success);
  size = sizeof(buffer);
  ASSERT_EQ(big->read(big, &size, buffer), efi::success);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(big->close(big), efi::success);
}

TEST_F(ImageFs, InfoWantsRoomFirst) {
  efi::file* f = open(root, u"a.efi");
  uint8_t info[128];
  uint64_t size = 8;
  EXPECT_EQ(f->get_info(f, &efi::file_info_guid, &size, info), efi::buffer_too_small);
  EXPECT_EQ(size, 92u);
  size = sizeof(info);
  ASSERT_EQ(f->get_info(f, &efi::file_info_guid, &size, info), efi::success);
  EXPECT_EQ(vesk::load_le64(info + 16), 1000u);

  size = 8;
  EXPECT_EQ(f->get_info(f, &efi::file_system_info_guid, &size, info), efi::buffer_too_small);
  EXPECT_EQ(size, 46u);  // 36 bytes of head and "Vesk" with its terminator
  size = sizeof(info);
  ASSERT_EQ(f->get_info(f, &efi::file_system_info_guid, &size, info), efi::success);
  EXPECT_EQ(info[8], 1) << "read only";
  EXPECT_EQ(vesk::load_le64(info + 16), 1010u) << "every image's length";
  EXPECT_EQ(narrow(reinterpret_cast<const char16_t*>(info + 36), 4), "Vesk");

  size = 0;
  EXPECT_EQ(root->get_info(root, &efi::file_info_guid, &size, nullptr), efi::buffer_too_small);
  // The root's name is empty, so its entry is the 80 bytes of head and a two-byte terminator.
  EXPECT_EQ(size, 82u);
  // Information of an unknown type is refused as unsupported, whatever the buffer size.
  EXPECT_EQ(f->get_info(f, &efi::pxe_base_code_protocol_guid, &size, info), efi::unsupported);
  EXPECT_EQ(f->set_info(f, &efi::file_info_guid, size, info), efi::write_protected);
  EXPECT_EQ(f->close(f), efi::success);
}

}  // namespace
}  // namespace efi_image_test
