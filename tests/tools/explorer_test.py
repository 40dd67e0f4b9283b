#!/usr/bin/env python3
"""The explorer page of `delvix-host serve` in headless Chromium, on a small seeded store: the
cameras, a search whose thumbnails decode, a re-identification that puts its own hit first, a
case made from two hits, changed, held (its deletion refused), exported (the downloaded package
verifies and its report shows the photos), released and deleted, a drawn line rule, a client per
tab, the token taken from the address (and a page without one saying how to get in), and the
messages for an empty window, an unknown camera and a stopped host. Every wait is for an element
or a state of the page, never a fixed time."""
import argparse, os, re, shutil, subprocess, sys, tempfile, time, zipfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

SEEDED_FROM = 'Date.UTC(2024, 0, 1)'  # the seeder spreads its objects over four hours from here
DECODED_THUMBS = "return [...document.querySelectorAll(arguments[0])].filter(i => i.complete && i.naturalWidth > 0).length"
# Texts read in one step inside the page: lists it re-renders meanwhile cannot go stale under us.
TEXTS = "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent)"


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which('chromium') or ''
    assert options.binary_location and shutil.which('chromedriver'), 'chromium and chromedriver: run ./run deps'
    for flag in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--window-size=1400,1600'):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service(shutil.which('chromedriver')), options=options)


def set_window(driver, start_expr, hours):
    driver.execute_script(f"""const start = new Date({start_expr});
        document.getElementById('start').value = localInputValue(start);
        document.getElementById('end').value = localInputValue(new Date(start.getTime() + {hours} * 3600e3));""")


def search_message(driver, wait):
    driver.find_element(By.ID, 'search-button').click()
    wait.until(lambda d: d.find_element(By.ID, 'message').is_displayed())
    return driver.find_element(By.ID, 'message').text


def check_package(driver, wait, host, downloads):
    """The downloaded package verifies (with the host and with coreutils), and its report,
    unpacked, shows the photos."""
    package = os.path.join(downloads, wait.until(lambda d: next((f for f in os.listdir(downloads) if f.endswith('.zip')), None)))
    verified = subprocess.run([host, 'verify', package], capture_output=True, text=True)
    assert verified.returncode == 0 and 'the package holds' in verified.stdout, verified.stdout
    with zipfile.ZipFile(package) as archive:
        archive.extractall(downloads)
        # Every file is a plain file that all may read (one of mode 0 unpacks unreadable), dated when
        # the package was made (an undated one reads as 1980).
        assert all(abs(time.mktime(i.date_time + (0, 0, -1)) - time.time()) < 3600 and i.external_attr >> 16 == 0o100644 for i in archive.infolist())
        folder = os.path.join(downloads, archive.namelist()[0].split('/')[0])
    subprocess.run(['sha256sum', '-c', '--quiet', 'SHA256SUMS'], cwd=folder, check=True)
    page = driver.current_window_handle
    driver.switch_to.new_window('tab')
    driver.get('file://' + os.path.join(folder, 'report.html'))
    assert driver.execute_script(DECODED_THUMBS, '.photos img') >= 1
    driver.close()
    driver.switch_to.window(page)


def check(driver, wait, screenshot, stop_host, address, host, downloads):
    css = lambda selector: driver.find_elements(By.CSS_SELECTOR, selector)
    by_id = lambda name: driver.find_element(By.ID, name)
    texts = lambda selector: ' '.join(driver.execute_script(TEXTS, selector))
    case = '#case-list .case'
    open_page = lambda: (driver.get(address), wait.until(lambda d: len(css('#cameras tr[data-camera]')) == 5))
    enter = lambda field, text, button: (by_id(field).send_keys(text), by_id(button).click())

    def delete_case():  # the second click on the button confirms
        (button := css(case + ' button.delete')[0]).click(), button.click()

    driver.get(address.split('?')[0])
    wait.until(lambda d: 'serve-token' in d.find_element(By.ID, 'message').text)
    open_page()
    assert 'token' not in driver.current_url, driver.current_url
    table = by_id('cameras').text
    assert 'ParkingGate' in table and 'protected' in table and 'offline' in table and 'online' in table, table

    # An empty window is refused on the page, before anything is asked.
    set_window(driver, SEEDED_FROM, 0)
    assert 'time window is empty' in search_message(driver, wait)
    set_window(driver, SEEDED_FROM, 4)
    by_id('places').send_keys('Nowhere')
    assert 'Unknown camera or location: Nowhere' in search_message(driver, wait)
    by_id('places').clear()
    tick = "document.querySelectorAll('#camera-picks input').forEach(box => { box.checked = arguments[0]; })"
    driver.execute_script(tick, False)
    assert 'Pick at least one camera' in search_message(driver, wait)
    driver.execute_script(tick, True)

    by_id('search-button').click()
    wait.until(lambda d: d.find_element(By.ID, 'search-section').get_attribute('data-state') == 'done')
    assert (by_id('count').text, by_id('message').is_displayed()) == ('201 shown, refine to see more', False)
    wait.until(lambda d: d.execute_script(DECODED_THUMBS, '#hits img.thumb') == 201)
    assert css('#hits img.face') and css('#hits svg.trajectory polyline')
    words = driver.execute_script(TEXTS, '#hits .what')
    assert all(re.search(r'\b(female|male)\b', w) for w in words), words[:3]
    driver.save_screenshot(screenshot)

    first = css('#hits article.hit')[0]
    hit = first.get_attribute('data-object')
    first.find_element(By.CSS_SELECTOR, 'button.reid').click()
    wait.until(lambda d: d.find_element(By.ID, 'reid-section').get_attribute('data-state') == 'done')
    rows = css('#reid-list tbody tr')
    assert len(rows) > 1 and rows[0].get_attribute('data-object') == hit, (hit, rows[0].text if rows else None)
    assert rows[0].find_element(By.CSS_SELECTOR, '.score').text == '1.000'
    assert css('#timeline .mark')

    [box.click() for box in css('#hits .pick')[:2]]
    enter('case-name', 'Browser case', 'make-case')
    wait.until(lambda d: 'made with 2 item' in d.find_element(By.ID, 'case-progress-text').text)
    wait.until(lambda d: 'Browser case' in texts(case))
    wait.until(lambda d: d.execute_script(DECODED_THUMBS, case + ' img.cover') >= 1)
    css(case + ' button.open')[0].click()
    wait.until(lambda d: len(css('#case-items article')) == 2)
    css('#case-items button.remove')[0].click()
    wait.until(lambda d: len(css('#case-items article')) == 1)
    enter('case-rename', ' renamed', 'case-rename-button')
    wait.until(lambda d: 'Browser case renamed' in texts(case))
    enter('case-hold-reason', 'court order', 'case-hold')
    wait.until(lambda d: ' held {' in texts('#case-history li') and 'held' in texts(case))
    delete_case()
    wait.until(lambda d: 'is on hold (court order)' in d.find_element(By.ID, 'message').text)
    by_id('case-export').click()
    check_package(driver, wait, host, downloads)
    wait.until(lambda d: ' exported {' in texts('#case-history li'))
    by_id('case-hold').click()
    wait.until(lambda d: ' released {' in texts('#case-history li') and 'held' not in texts(case))
    delete_case()
    wait.until(lambda d: 'Browser case' not in texts(case))

    # A drawn line on one camera's frame: a search of that camera for the objects that crossed it.
    Select(by_id('rule-kind')).select_by_value('lineCrossing')
    canvas = by_id('rule-canvas')
    ActionChains(driver).move_to_element_with_offset(canvas, 0, -80).click().move_to_element_with_offset(
        canvas, 0, 80).click().perform()
    by_id('search-button').click()
    wait.until(lambda d: re.fullmatch(r'\d+ shown', d.find_element(By.ID, 'count').text))
    assert 0 < len(css('#hits article')) < 201 and {t.split(' · ')[0] for t in driver.execute_script(
        TEXTS, '#hits .where')} == {'Entrance'}

    # Each tab is a client of its own, so one tab's stop cannot end another's search.
    first_client = by_id('client-name').text
    driver.switch_to.new_window('tab')
    open_page()
    assert by_id('client-name').text not in ('', first_client)

    stop_host()
    assert 'does not answer' in search_message(driver, wait)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--host', required=True, type=os.path.abspath, help='the delvix-host program')
    parser.add_argument('--screenshot', required=True, help='where the search results picture goes')
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix='explorer-test-') as data:
        subprocess.run([args.host, 'seed', '--data', data, '--objects', '300', '--locations', '5'],
                       check=True, stdout=subprocess.DEVNULL)
        serve = subprocess.Popen([args.host, 'serve', '--data', data, '--listen', '127.0.0.1:0'], cwd=data,
                                 stdout=subprocess.PIPE, text=True)
        driver, stop = None, lambda: (serve.terminate(), serve.wait(60))
        try:
            address = next((line.strip() for line in serve.stdout if re.match(r'http://127\.0\.0\.1:\d+/\?token=', line)), None)
            assert address, 'serve did not start'
            driver = browser()
            os.makedirs(downloads := os.path.join(data, 'downloads'))
            driver.execute_cdp_cmd('Browser.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': downloads})
            check(driver, WebDriverWait(driver, 60), args.screenshot, stop, address, args.host, downloads)
        finally:
            if driver:
                driver.quit()
            stop()
    print('explorer: every check passed; search results in', args.screenshot)


if __name__ == '__main__':
    sys.exit(main())
